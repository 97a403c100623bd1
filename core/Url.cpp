/*
 * Wraps a libcurl URL handle that each object owns alone. Parsing fills the handle and the getters
 * ask libcurl for one part at a time, without asking it to decode percent escapes. Copies
 * duplicate the handle, which lets withPath() edit a copy and leave the original as it was. A
 * moved-from object has no handle, so it may only be assigned to or destroyed.
 */
#include "core/Url.h"

#include <curl/curl.h>

namespace kestova {

struct Url::Handle {
    CURLU* url;
    explicit Handle(CURLU* parsed) : url(parsed) {}
    ~Handle() { curl_url_cleanup(url); }
};

namespace {

// libcurl allocates the value, so it is copied and then released with curl_free(). An error and a
// part the URL lacks both come back as absent.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

}  // namespace

Url::Url(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

Url::Url(const Url& other) : handle_(std::make_unique<Handle>(curl_url_dup(other.handle_->url))) {}

Url& Url::operator=(const Url& other) {
    if (this != &other) handle_ = std::make_unique<Handle>(curl_url_dup(other.handle_->url));
    return *this;
}

Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::optional<Url> Url::parse(std::string_view text) {
    auto handle = std::make_unique<Handle>(curl_url());
    if (!handle->url) return std::nullopt;
    // libcurl needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    // The flag admits schemes libcurl cannot transfer itself; text without a scheme still fails,
    // as no default is requested.
    if (curl_url_set(handle->url, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return Url(std::move(handle));
}

std::string Url::text() const {
    return part(handle_->url, CURLUPART_URL).value_or("");
}

std::string Url::scheme() const {
    return part(handle_->url, CURLUPART_SCHEME).value_or("");
}

std::optional<std::string> Url::host() const {
    auto host = part(handle_->url, CURLUPART_HOST);
    if (host && host->empty()) return std::nullopt;
    return host;
}

std::optional<std::string> Url::port() const {
    return part(handle_->url, CURLUPART_PORT);
}

std::string Url::path() const {
    return part(handle_->url, CURLUPART_PATH).value_or("/");
}

std::optional<std::string> Url::query() const {
    return part(handle_->url, CURLUPART_QUERY);
}

std::optional<std::string> Url::fragment() const {
    return part(handle_->url, CURLUPART_FRAGMENT);
}

std::optional<std::string> Url::user() const {
    return part(handle_->url, CURLUPART_USER);
}

std::optional<std::string> Url::password() const {
    return part(handle_->url, CURLUPART_PASSWORD);
}

std::optional<Url> Url::withPath(const std::string& path) const {
    Url copy(*this);
    if (curl_url_set(copy.handle_->url, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return copy;
}

}  // namespace kestova
