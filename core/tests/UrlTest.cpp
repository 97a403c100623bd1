#include <gtest/gtest.h>

#include <curl/curl.h>

#include "core/Url.h"

using namespace kestova;

namespace {

// What a parse gives, as one line: "scheme|user|password|host|port|path|query|fragment => text",
// "-" for an absent part, or "rejected".
std::string described(const std::optional<Url>& url) {
    if (!url) return "rejected";
    const auto part = [](const std::optional<std::string>& value) { return value ? *value : std::string("-"); };
    return url->scheme() + "|" + part(url->user()) + "|" + part(url->password()) + "|" + part(url->host()) + "|" +
           part(url->port()) + "|" + url->path() + "|" + part(url->query()) + "|" + part(url->fragment()) +
           " => " + url->text();
}

// The same line from libcurl's URL parser, as the HTTP client reads the text.
std::string describedByCurl(const std::string& text) {
    CURLU* url = curl_url();
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        curl_url_cleanup(url);
        return "rejected";
    }
    const auto part = [url](CURLUPart which) {
        char* value = nullptr;
        if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::string("-");
        std::string copy(value);
        curl_free(value);
        return copy.empty() && which != CURLUPART_USER ? std::string("-") : copy;
    };
    const auto path = part(CURLUPART_PATH);
    auto line = part(CURLUPART_SCHEME) + "|" + part(CURLUPART_USER) + "|" + part(CURLUPART_PASSWORD) + "|" +
                part(CURLUPART_HOST) + "|" + part(CURLUPART_PORT) + "|" + (path == "-" ? "/" : path) + "|" +
                part(CURLUPART_QUERY) + "|" + part(CURLUPART_FRAGMENT) + " => " + part(CURLUPART_URL);
    curl_url_cleanup(url);
    return line;
}

struct UrlCase {
    const char* text;
    const char* expected;
    // Whether libcurl reads the text the same way. Where it does not, it is
    // laxer, and the HTTP client is only ever handed what parse() accepted
    // and rebuilt.
    bool sameAsCurl;
};

// The forms the companion meets: web app origins, the pairing backend's
// base addresses, the update feed's download addresses, and the malformed
// or hostile variants of each.
const UrlCase kCases[] = {
    {"http://localhost:4200", "http|-|-|localhost|4200|/|-|- => http://localhost:4200/", true},
    {"https://app.kestova.com", "https|-|-|app.kestova.com|-|/|-|- => https://app.kestova.com/", true},
    {"HTTPS://App.Kestova.COM:443", "https|-|-|App.Kestova.COM|443|/|-|- => https://App.Kestova.COM:443/", true},
    {"http://127.0.0.1:17777/", "http|-|-|127.0.0.1|17777|/|-|- => http://127.0.0.1:17777/", true},
    {"http://[::1]:4200", "http|-|-|[::1]|4200|/|-|- => http://[::1]:4200/", true},
    {"http://host:080", "http|-|-|host|80|/|-|- => http://host:80/", true},
    {"http://host:", "http|-|-|host|-|/|-|- => http://host/", true},
    {"http://host:65535", "http|-|-|host|65535|/|-|- => http://host:65535/", true},
    {"http://user:pw@host", "http|user|pw|host|-|/|-|- => http://user:pw@host/", true},
    {"http://user@host", "http|user|-|host|-|/|-|- => http://user@host/", true},
    {"http://@host", "http||-|host|-|/|-|- => http://@host/", true},
    {"http://:pw@host", "http||pw|host|-|/|-|- => http://:pw@host/", true},
    {"http://host?x=1", "http|-|-|host|-|/|x=1|- => http://host/?x=1", true},
    {"http://host#f", "http|-|-|host|-|/|-|f => http://host/#f", true},
    {"https://x.y/a?b#c", "https|-|-|x.y|-|/a|b|c => https://x.y/a?b#c", true},
    {"http://HOST/A/../b/./c", "http|-|-|HOST|-|/b/c|-|- => http://HOST/b/c", true},
    {"https://api.kestova.com/base/", "https|-|-|api.kestova.com|-|/base/|-|- => https://api.kestova.com/base/", true},
    {"https://downloads.kestova.com/companion/kestova_0.2.0_amd64.deb?sig=a%20b",
     "https|-|-|downloads.kestova.com|-|/companion/kestova_0.2.0_amd64.deb|sig=a%20b|- => "
     "https://downloads.kestova.com/companion/kestova_0.2.0_amd64.deb?sig=a%20b",
     true},
    {"http://host/%41%2f", "http|-|-|host|-|/%41%2f|-|- => http://host/%41%2f", true},
    {"chrome-extension://abc", "chrome-extension|-|-|abc|-|/|-|- => chrome-extension://abc/", true},
    {"file:///etc/passwd", "file|-|-|-|-|/etc/passwd|-|- => file:///etc/passwd", true},
    {"null", "rejected", true},
    {"//host", "rejected", true},
    {"mailto:a@b", "rejected", true},
    {"http://host:99999", "rejected", true},
    {"http://host:abc", "rejected", true},
    {"http://ho st", "rejected", true},
    {"http://host/a b", "rejected", true},
    {"http://host\\path", "rejected", true},
    // libcurl takes the first path segment for a missing host.
    {"https:///x", "https|-|-|-|-|/x|-|- => https:///x", false},
    {"http:/x", "rejected", false},
    // libcurl decodes a host's percent signs; here they stay as written.
    {"http://h%41st", "http|-|-|h%41st|-|/|-|- => http://h%41st/", false},
    // libcurl takes any byte above 0x7f; RFC 3986 asks for percent-encoding.
    {"http://\xc3\xbc.com", "rejected", false},
};

}  // namespace

TEST(UrlTest, ReadsEachFormAsTheHttpClientDoes) {
    for (const auto& urlCase : kCases) {
        SCOPED_TRACE(urlCase.text);
        EXPECT_EQ(described(Url::parse(urlCase.text)), urlCase.expected);
        if (urlCase.sameAsCurl) {
            EXPECT_EQ(describedByCurl(urlCase.text), urlCase.expected);
        }
    }
}

TEST(UrlTest, AnotherPathKeepsEverythingElse) {
    const auto base = Url::parse("https://user@api.kestova.com:8443/old/?q#f");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"/api/desktop-pair/validate", "https://user@api.kestova.com:8443/api/desktop-pair/validate?q#f"},
        {"/base/api/desktop-pair/validate", "https://user@api.kestova.com:8443/base/api/desktop-pair/validate?q#f"},
        {"/a/../b", "https://user@api.kestova.com:8443/b?q#f"},
        {"/", "https://user@api.kestova.com:8443/?q#f"},
        {"relative", "rejected"},
        {"", "rejected"},
        {"/a b", "rejected"},
        {"/a?x", "rejected"},
        {"/a#x", "rejected"},
    };
    for (auto [path, expected] : cases) {
        SCOPED_TRACE(path);
        const auto moved = base->withPath(path);
        EXPECT_EQ(moved ? moved->text() : "rejected", expected);
    }
}
