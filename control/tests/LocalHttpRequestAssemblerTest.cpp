#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "control/LocalHttpParser.h"
#include "control/LocalHttpRequestAssembler.h"

namespace kestova {
namespace {

std::span<const std::uint8_t> byteSpanOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whatever the split, the assembler reaches the parser's verdict on the
// whole, and says "incomplete" before the last piece.
TEST(LocalHttpRequestAssemblerTest, EverySplitGivesTheParsersResult) {
    const std::string cases[] = {
        "GET /status HTTP/1.1\r\nOrigin: https://localhost:8080\r\n\r\n",
        "POST /pair/complete HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\n\r\n\r",
        "GET\r\n\r\n",
        "GET /x HTTP/1.1\r\nX: \xff\r\n\r\n",
    };
    for (const auto& text : cases) {
        const auto whole = parseLocalHttpRequest(byteSpanOf(text));
        for (std::size_t first = 1; first < text.size(); ++first) {
            for (std::size_t second = first; second < text.size(); ++second) {
                SCOPED_TRACE(text + " split at " + std::to_string(first) + "/" + std::to_string(second));
                LocalHttpRequestAssembler assembler;
                const auto a = assembler.append(byteSpanOf(text.substr(0, first)));
                const auto b = assembler.append(byteSpanOf(text.substr(first, second - first)));
                const auto c = assembler.append(byteSpanOf(text.substr(second)));
                // A verdict reached early is final; the parser would give it
                // for that prefix too.
                if (!std::holds_alternative<LocalHttpIncomplete>(a)) {
                    EXPECT_EQ(a, parseLocalHttpRequest(byteSpanOf(text.substr(0, first))));
                    continue;
                }
                if (!std::holds_alternative<LocalHttpIncomplete>(b)) {
                    EXPECT_EQ(b, parseLocalHttpRequest(byteSpanOf(text.substr(0, second))));
                    continue;
                }
                EXPECT_EQ(c, whole);
                EXPECT_EQ(assembler.bufferedBytes(), text.size());
            }
        }
    }
}

TEST(LocalHttpRequestAssemblerTest, AnnouncesTheRequestSizeOnceTheHeadIsComplete) {
    LocalHttpRequestAssembler assembler;
    EXPECT_EQ(assembler.append(byteSpanOf("POST /p HTTP/1.1\r\nContent-Length: 100\r")), LocalHttpParseResult(LocalHttpIncomplete{}));
    EXPECT_EQ(assembler.announcedRequestBytes(), std::nullopt);
    EXPECT_EQ(assembler.append(byteSpanOf("\n\r\nab")), LocalHttpParseResult(LocalHttpIncomplete{}));
    EXPECT_EQ(assembler.announcedRequestBytes(), 41u + 100u);

    // Past the 64-bit range the length is kept at the range's edge.
    LocalHttpRequestAssembler huge;
    huge.append(byteSpanOf("POST /p HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"));
    EXPECT_EQ(huge.announcedRequestBytes(), std::uint64_t{INT64_MAX} + 58);
}

// One byte at a time, with the blank line far from the start: every piece
// but the last leaves the request incomplete, the last completes it.
TEST(LocalHttpRequestAssemblerTest, AssemblesALargeRequestArrivingByteByByte) {
    const std::string body(60000, 'b');
    const std::string text = "POST /p HTTP/1.1\r\n" + std::string(2000, ' ') + "X: y\r\nContent-Length: 60000\r\n\r\n" + body;
    LocalHttpRequestAssembler assembler;
    LocalHttpParseResult result = LocalHttpIncomplete{};
    for (std::size_t index = 0; index < text.size(); ++index) {
        result = assembler.append(byteSpanOf(text.substr(index, 1)));
        if (index + 1 < text.size()) {
            ASSERT_TRUE(std::holds_alternative<LocalHttpIncomplete>(result)) << index;
        }
    }
    ASSERT_TRUE(std::holds_alternative<LocalHttpRequest>(result));
    EXPECT_EQ(std::get<LocalHttpRequest>(result).body.size(), 60000u);
}

}  // namespace
}  // namespace kestova
