#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestova {

// An absolute URL with an authority ("scheme://host..."), parsed by
// Boost.URL to RFC 3986 and kept as its parts. The parts are read as the
// HTTP client reads them: the scheme in lower case, the path without its
// dot segments and "/" when empty, the port as its decimal number, an empty
// query or fragment dropped. A plain value: copy it freely, from any thread.
class Url {
public:
    // Absent when the text is not such a URL: no scheme or no "//", a
    // character outside RFC 3986, or a port above 65535.
    static std::optional<Url> parse(std::string_view text);

    // The URL rebuilt from its parts.
    std::string text() const;
    // Lower case.
    std::string scheme() const { return scheme_; }
    // As written (IPv6 addresses in brackets); absent when empty.
    std::optional<std::string> host() const { return host_; }
    std::optional<std::string> port() const { return port_; }
    // "/" when the URL has no path.
    std::string path() const { return path_; }
    std::optional<std::string> query() const { return query_; }
    std::optional<std::string> fragment() const { return fragment_; }
    std::optional<std::string> user() const { return user_; }
    std::optional<std::string> password() const { return password_; }

    // The same URL with another path; absent when it is not an absolute
    // RFC 3986 path (a blank, "?" or "#" in it, for one).
    std::optional<Url> withPath(const std::string& path) const;

private:
    Url() = default;

    std::string scheme_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::optional<std::string> host_;
    std::optional<std::string> port_;
    std::string path_ = "/";
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace kestova
