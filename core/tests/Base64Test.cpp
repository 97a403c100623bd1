/*
 * Pins the standard and URL-safe Base64 functions to known pairs, in both directions, and to
 * malformed inputs that decoding must refuse. Decoded bytes are compared as text, with a visible
 * marker in place of a missing result.
 */
#include <gtest/gtest.h>

#include "core/Base64.h"

using namespace kestova;

namespace {
std::string text(const std::optional<Bytes>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}
}  // namespace

TEST(Base64Test, EncodesTheRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
        EXPECT_EQ(text(base64Decode(encoded)), plain);
    }
}

TEST(Base64Test, UrlFormUsesTheSafeAlphabetWithoutPadding) {
    // The explicit length takes exactly three bytes. Their 24 bits split into the values 62, 63,
    // 63 and 62, the two places where the alphabets differ.
    const std::string bytes("\xfb\xff\xfe", 3);
    EXPECT_EQ(base64Encode(bytes), "+//+");
    EXPECT_EQ(base64UrlEncode(bytes), "-__-");
    EXPECT_EQ(base64UrlEncode(std::string_view("f")), "Zg");
    EXPECT_EQ(text(base64UrlDecode("Zg")), "f");
    EXPECT_EQ(text(base64UrlDecode("-__-")), bytes);
    // 32 bytes (an HMAC-SHA256) give 43 characters.
    EXPECT_EQ(base64UrlEncode(Bytes(32, 0xab)).size(), 43u);
}

TEST(Base64Test, StrictDecodingRefusesAnythingOffTheAlphabetOrShape) {
    // Zh== has a valid shape, but h is 33 (binary 100001), and its last four bits belong to no
    // byte, so they must be zero.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zm 9v", "Zm9v\n", "Zh==", "=Zg=", "Zg==Zg=="}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
    for (const char* bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zh", "Zm9v.x"}) {
        EXPECT_FALSE(base64UrlDecode(bad)) << bad;
    }
}
