/*
 * Fetches one address with a fresh libcurl handle for each call and returns the answer's bytes or
 * a sentence fit for the user. The library comes from CurlLibrary::load(), so libcurl calls go
 * through that object. It does not look at the feed's content; UpdateFeed::verify does that.
 */
#include "updater/CurlUpdateFeedFetcher.h"

#include <memory>

#include "core/CurlLibrary.h"

#include "updater/UpdateFeed.h"

namespace kestova {

namespace {

// Keeps the library pointer because cleanup is called through it; the library must therefore
// outlive the handle.
struct CurlDeleter {
    const CurlLibrary* library;
    void operator()(CURL* handle) const { library->easyCleanup(handle); }
};

// Refuses to take more than a feed may hold; libcurl then ends the transfer.
std::size_t appendBounded(char* data, std::size_t size, std::size_t count, void* target) {
    // A body of exactly kMaximumBytes passes and one byte more does not. The size is tested before
    // appending, so the buffer never exceeds the limit. Returning less than was offered makes the
    // transfer fail with CURLE_WRITE_ERROR.
    auto* body = static_cast<std::string*>(target);
    if (body->size() + size * count > UpdateFeed::kMaximumBytes) return 0;
    body->append(data, size * count);
    return size * count;
}

}  // namespace

CurlUpdateFeedFetcher::CurlUpdateFeedFetcher(std::optional<std::filesystem::path> certificateAuthorities)
    : certificateAuthorities_(std::move(certificateAuthorities)) {}

Expected<std::string, std::string> CurlUpdateFeedFetcher::fetch(const std::string& url) {
    const auto loaded = CurlLibrary::load();
    if (!loaded) return Unexpected{loaded.error()};
    const CurlLibrary& library = **loaded;
    std::unique_ptr<CURL, CurlDeleter> handle(library.easyInit(), CurlDeleter{&library});
    if (!handle) return Unexpected{std::string("The HTTP client could not be created.")};
    CURL* curl = handle.get();
    std::string body;
    char errorText[CURL_ERROR_SIZE] = {};
    library.easySetopt(curl, CURLOPT_URL, url.c_str());
    library.easySetopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    library.easySetopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    library.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    library.easySetopt(curl, CURLOPT_MAXREDIRS, 3L);
    library.easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    library.easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (certificateAuthorities_) library.easySetopt(curl, CURLOPT_CAINFO, certificateAuthorities_->c_str());
    // libcurl reads this option as a long, in milliseconds: 20 s becomes 20000, for the whole
    // transfer including redirects.
    library.easySetopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kTimeout).count()));
    library.easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
    library.easySetopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // An HTTP status of 400 or above becomes an error, so a server's error page is not returned as
    // a feed.
    library.easySetopt(curl, CURLOPT_FAILONERROR, 1L);
    library.easySetopt(curl, CURLOPT_WRITEFUNCTION, appendBounded);
    library.easySetopt(curl, CURLOPT_WRITEDATA, &body);
    library.easySetopt(curl, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode result = library.easyPerform(curl);
    // Tested before the general case, since appendBounded's refusal would otherwise be reported as
    // an unreachable server.
    if (result == CURLE_WRITE_ERROR) return Unexpected{std::string("The update feed is too large.")};
    if (result != CURLE_OK) {
        return Unexpected{std::string("The update server could not be reached: ") +
                          (errorText[0] != '\0' ? errorText : library.easyStrerror(result))};
    }
    return body;
}

}  // namespace kestova
