/*
 * Pins the exact bytes of serialized responses, the phrase chosen for each status code and the
 * escaping in JSON error bodies. Responses are built by the helper functions or by hand,
 * serialized with or without an allowed origin, and compared as strings, so header order, line
 * ends and the blank line before the body all count.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "control/LocalHttpResponseWriter.h"

namespace kestova {
namespace {

// Copies bytes one for one, without decoding, so that results compare directly with string
// literals and print readably on failure.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(LocalHttpResponseWriterTest, WritesResponsesByteForByte) {
    // The status line takes its phrase from the code 413, while the body keeps the caller's
    // wording, whose 17 characters give the Content-Length. Without an origin, no Access-Control
    // or Vary header is written.
    EXPECT_EQ(text(serializeLocalHttpResponse(makeLocalHttpTextResponse(413, "Request Too Large"), std::nullopt)),
              "HTTP/1.1 413 Payload Too Large\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 17\r\n"
              "Connection: close\r\n"
              "\r\n"
              "Request Too Large");

    const std::string body = R"({"available":true})";
    // A given origin is echoed back, and Vary: Origin keeps a cache from serving this answer to a
    // page of another origin.
    EXPECT_EQ(text(serializeLocalHttpResponse({200, "application/json", Bytes(body.begin(), body.end())},
                                              std::string("https://app.kestova.example"))),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 18\r\n"
              "Access-Control-Allow-Origin: https://app.kestova.example\r\n"
              "Vary: Origin\r\n"
              "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Connection: close\r\n"
              "\r\n" +
                  body);

    // An empty body still gets an explicit Content-Length of 0, and the origin headers do not
    // depend on the status.
    EXPECT_EQ(text(serializeLocalHttpResponse({204, "text/plain; charset=utf-8", {}}, std::string("https://o"))),
              "HTTP/1.1 204 No Content\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 0\r\n"
              "Access-Control-Allow-Origin: https://o\r\n"
              "Vary: Origin\r\n"
              "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Connection: close\r\n"
              "\r\n");

    // The length counts bytes, not characters.
    EXPECT_EQ(text(serializeLocalHttpResponse(makeLocalHttpTextResponse(200, "\xc3\xa9"), std::nullopt)),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n\xc3\xa9");
}

TEST(LocalHttpResponseWriterTest, ReasonPhrases) {
    // The last three codes have no phrase of their own in the writer and must fall back to
    // "Error".
    const std::pair<int, const char*> phrases[] = {
        {200, "OK"},        {204, "No Content"}, {400, "Bad Request"},       {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"},  {413, "Payload Too Large"}, {500, "Internal Server Error"},
        {201, "Error"},     {418, "Error"},      {503, "Error"},
    };
    for (auto [status, phrase] : phrases) EXPECT_EQ(localHttpReasonPhrase(status), phrase) << status;
}

TEST(LocalHttpResponseWriterTest, JsonErrorEscapesBackslashQuoteAndLineFeed) {
    const std::string message = "a\\b \"quoted\"\nline two \xc3\xa9 / \t";
    // A backslash, a quote and a line feed each become two characters, so a\b turns into a\\b; the
    // slash and the two UTF-8 bytes of the accented letter pass through unchanged.
    const auto body = localHttpJsonErrorBody(message);
    EXPECT_EQ(body, "{\"message\":\"a\\\\b \\\"quoted\\\"\\nline two \xc3\xa9 / \t\"}");
    // Tab is the one control character the JSON grammar refuses unescaped;
    // every real message holds none, so only the others are decoded back.
    const std::string decodable = "a\\b \"quoted\"\nline two \xc3\xa9 /";
    // parse throws on malformed JSON, which fails the test, so this also proves the body is well
    // formed before the message is compared.
    auto decoded = nlohmann::json::parse(localHttpJsonErrorBody(decodable));
    EXPECT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded.at("message").get<std::string>(), decodable);

    // The factory must pass the status through and wrap the message as the body's JSON object.
    auto response = makeLocalHttpJsonErrorResponse(401, "Kestova requires a local session token.");
    EXPECT_EQ(response.statusCode, 401);
    EXPECT_EQ(response.contentType, "application/json");
    EXPECT_EQ(text(response.body), R"({"message":"Kestova requires a local session token."})");
}

}  // namespace
}  // namespace kestova
