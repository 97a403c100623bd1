#include "core/Url.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_path.hpp>
#include <charconv>
#include <vector>

#include "core/Text.h"

namespace kestova {

namespace {

// RFC 3986's remove_dot_segments, on a path that starts with "/".
std::string withoutDotSegments(std::string_view path) {
    // Each kept segment is written back with a "/" before it, so an empty last one stands for a
    // trailing slash: "/a/../b/" leaves "b" and "", which gives "/b/".
    std::vector<std::string_view> segments;
    std::size_t start = 1;
    // After a trailing slash start equals the size; that extra pass adds the empty last segment.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto segment = path.substr(start, end - start);
        const bool last = end == path.size();
        if (segment == "..") {
            // Nothing lies above the root: "/../a" becomes "/a".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end keeps its slash: "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (segment == ".") {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string result;
    for (const auto segment : segments) {
        result += '/';
        result += segment;
    }
    return result.empty() ? "/" : result;
}

std::optional<std::string> normalizedPath(std::string_view encoded) {
    if (encoded.empty()) return "/";
    if (encoded.front() != '/') return std::nullopt;
    return withoutDotSegments(encoded);
}

std::optional<std::string> optionalPart(bool present, std::string_view text) {
    if (!present || text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const auto& view = *parsed;

    Url url;
    url.scheme_ = asciiLowercase(std::string(view.scheme()));
    // An empty user or password counts as present, so text() still writes its "@" or ":".
    if (view.has_userinfo()) {
        url.user_ = std::string(view.encoded_user());
        if (view.has_password()) url.password_ = std::string(view.encoded_password());
    }
    if (!view.encoded_host().empty()) url.host_ = std::string(view.encoded_host());
    if (view.has_port() && !view.port().empty()) {
        const auto digits = view.port();
        unsigned number = 0;
        // Leading zeros go: "0443" is stored as "443". A number too large for unsigned sets error
        // and is refused like 65536.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (error != std::errc{} || end != digits.data() + digits.size() || number > 65535) return std::nullopt;
        url.port_ = std::to_string(number);
    }
    auto path = normalizedPath(view.encoded_path());
    if (!path) return std::nullopt;
    url.path_ = std::move(*path);
    url.query_ = optionalPart(view.has_query(), view.encoded_query());
    url.fragment_ = optionalPart(view.has_fragment(), view.encoded_fragment());
    return url;
}

std::string Url::text() const {
    std::string result = scheme_ + "://";
    if (user_) {
        result += *user_;
        if (password_) result += ":" + *password_;
        result += '@';
    }
    result += host_.value_or("");
    if (port_) result += ":" + *port_;
    result += path_;
    if (query_) result += "?" + *query_;
    if (fragment_) result += "#" + *fragment_;
    return result;
}

std::optional<Url> Url::withPath(const std::string& path) const {
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A path may not hold a query or fragment: "?" and "#" are refused with
    // everything else RFC 3986 leaves out of a path.
    if (path.find_first_of("?#") != std::string::npos || !boost::urls::parse_path(path)) return std::nullopt;
    // The query and fragment carry over; only the path changes.
    Url copy(*this);
    copy.path_ = withoutDotSegments(path);
    return copy;
}

}  // namespace kestova
