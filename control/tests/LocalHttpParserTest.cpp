/*
 * Checks parseLocalHttpRequest against literal request texts, each of which must give one of three
 * results: a parsed request, a wait for more bytes, or a refusal. Two tables pair inputs with
 * expected results, and their loops name the current row in any failure. The last test cuts one
 * valid request at each length, because only the full text may count as complete.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "control/LocalHttpParser.h"

namespace kestova {
namespace {

// The span only points into text, so text must outlive the call; a temporary argument does, as it
// lasts to the end of the full expression.
LocalHttpParseResult parse(const std::string& text) {
    return parseLocalHttpRequest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct RequestCase {
    const char* name;
    std::string text;
    LocalHttpRequest expected;
};

TEST(LocalHttpParserTest, ParsesRequests) {
    // Only the first colon divides a header, so the origin keeps :8443, and X-A followed by x-a
    // leaves one entry holding two. A Content-Length of 4 takes abcd out of abcdEXTRA, while 12abc
    // is not read as 12: it gives an empty body, though the header keeps its raw text.
    const RequestCase cases[] = {
        {"plain GET", "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n", {"GET", "/status", {{"host", "localhost"}}, {}}},
        {"lower-case method and two spaces", "post  /pair/complete?x=1 HTTP/1.1\r\n\r\n", {"POST", "/pair/complete?x=1", {}, {}}},
        {"no protocol version", "GET /challenge\r\n\r\n", {"GET", "/challenge", {}, {}}},
        {"header names trimmed and lower-cased, values trimmed",
         "GET / HTTP/1.1\r\n  Authorization \t:  Bearer abc \r\n\r\n", {"GET", "/", {{"authorization", "Bearer abc"}}, {}}},
        {"value keeps its own colons", "GET / HTTP/1.1\r\nOrigin: https://a.example:8443\r\n\r\n",
         {"GET", "/", {{"origin", "https://a.example:8443"}}, {}}},
        {"repeated header keeps the last value", "GET / HTTP/1.1\r\nX-A: one\r\nx-a: two\r\n\r\n",
         {"GET", "/", {{"x-a", "two"}}, {}}},
        {"line without a colon skipped", "GET / HTTP/1.1\r\nno colon here\r\nX: y\r\n\r\n", {"GET", "/", {{"x", "y"}}, {}}},
        {"body of Content-Length bytes, extra ignored",
         "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdEXTRA", {"POST", "/p", {{"content-length", "4"}}, bytesOf("abcd")}},
        {"plus sign accepted", "POST /p HTTP/1.1\r\nContent-Length: +2\r\n\r\nab",
         {"POST", "/p", {{"content-length", "+2"}}, bytesOf("ab")}},
        {"missing Content-Length gives an empty body", "POST /p HTTP/1.1\r\n\r\nignored", {"POST", "/p", {}, {}}},
        {"negative Content-Length gives an empty body", "POST /p HTTP/1.1\r\nContent-Length: -5\r\n\r\nabc",
         {"POST", "/p", {{"content-length", "-5"}}, {}}},
        {"non-numeric Content-Length gives an empty body", "POST /p HTTP/1.1\r\nContent-Length: 12abc\r\n\r\nabc",
         {"POST", "/p", {{"content-length", "12abc"}}, {}}},
        {"zero Content-Length", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {"POST", "/p", {{"content-length", "0"}}, {}}},
        {"UTF-8 in a header value", "GET / HTTP/1.1\r\nX-Name: Zo\xc3\xab\r\n\r\n", {"GET", "/", {{"x-name", "Zo\xc3\xab"}}, {}}},
        {"body bytes need not be UTF-8", "POST /p HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xff\xfe",
         {"POST", "/p", {{"content-length", "2"}}, Bytes{0xff, 0xfe}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto result = parse(testCase.text);
        auto* request = std::get_if<LocalHttpRequest>(&result);
        // Ends the test on any other result, since the next check dereferences the pointer, which
        // get_if leaves null then.
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(*request, testCase.expected);
    }
}

TEST(LocalHttpParserTest, RefusesOrWaits) {
    // The largest signed 64-bit value: a total of head plus body must not wrap to a small number
    // that abc would satisfy.
    const std::string maximumLength = "POST /p HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\nabc";
    // Too large for 64 bits but still all digits, so the parser waits instead of assuming an empty
    // body as it does for 12abc.
    const std::string beyondRange = "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\nabc";
    // An empty buffer waits, but a blank line with nothing before it is refused, because that head
    // is complete and has no request line. The bytes c0 af spell a slash in two bytes and ed a0 80
    // spells the surrogate U+D800; UTF-8 forbids both.
    const struct {
        const char* name;
        std::string text;
        LocalHttpParseResult expected;
    } cases[] = {
        {"no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", LocalHttpIncomplete{}},
        {"empty buffer", "", LocalHttpIncomplete{}},
        {"body shorter than Content-Length", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd", LocalHttpIncomplete{}},
        {"largest Content-Length", maximumLength, LocalHttpIncomplete{}},
        {"Content-Length beyond 64 bits", beyondRange, LocalHttpIncomplete{}},
        {"empty request line", "\r\nHost: x\r\n\r\n", LocalHttpInvalid{}},
        {"nothing before the blank line", "\r\n\r\n", LocalHttpInvalid{}},
        {"single word", "GET\r\n\r\n", LocalHttpInvalid{}},
        {"single word between spaces", "  GET   \r\n\r\n", LocalHttpInvalid{}},
        {"header block not UTF-8", "GET / HTTP/1.1\r\nX: \xff\r\n\r\n", LocalHttpInvalid{}},
        {"overlong UTF-8", "GET /\xc0\xaf HTTP/1.1\r\n\r\n", LocalHttpInvalid{}},
        {"UTF-8 surrogate", "GET /\xed\xa0\x80 HTTP/1.1\r\n\r\n", LocalHttpInvalid{}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Comparing the held alternative is enough, as no row here expects a parsed request.
        EXPECT_EQ(parse(testCase.text).index(), testCase.expected.index());
    }
}

TEST(LocalHttpParserTest, EveryPrefixOfARequestIsIncomplete) {
    const std::string text = "POST /pair/complete HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    // Runs from the empty text to the one ending in "hell", four of the five announced body bytes.
    for (std::size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_TRUE(std::holds_alternative<LocalHttpIncomplete>(parse(text.substr(0, length))));
    }
    EXPECT_TRUE(std::holds_alternative<LocalHttpRequest>(parse(text)));
}

}  // namespace
}  // namespace kestova
