#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestova {

// An absolute URL, parsed and rebuilt with libcurl's URL API.
class Url {
public:
    // Absent when the text is not an absolute URL with a scheme.
    static std::optional<Url> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    std::string text() const;
    // Lower case, as libcurl normalises it.
    std::string scheme() const;
    std::optional<std::string> host() const;
    std::optional<std::string> port() const;
    // "/" when the URL has no path.
    std::string path() const;
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;

    // The same URL with another path; absent when libcurl refuses it.
    std::optional<Url> withPath(const std::string& path) const;

private:
    struct Handle;
    explicit Url(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace kestova
