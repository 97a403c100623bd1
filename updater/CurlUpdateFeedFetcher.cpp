/*
 * Fetches the text at a URL over HTTPS in one blocking call. The fetch sets up a fresh libcurl
 * handle, runs the transfer while a callback gathers the answer in a local string, and returns
 * either that string or a sentence for the user. Between calls it keeps nothing but the optional
 * certificate path. The text is returned unexamined; its signature is checked later, in
 * UpdateFeed.
 */
#include "updater/CurlUpdateFeedFetcher.h"

#include <memory>

#include <curl/curl.h>

#include "updater/UpdateFeed.h"

namespace kestova {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Refuses to take more than a feed may hold; libcurl then ends the transfer.
std::size_t appendBounded(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    // A chunk is refused whole: with 65,000 bytes held, 600 more would make 65,600, over the
    // 65,536 limit. Returning less than was offered makes the transfer end with CURLE_WRITE_ERROR,
    // which fetch reports as a feed that is too large.
    if (body->size() + size * count > UpdateFeed::kMaximumBytes) return 0;
    body->append(data, size * count);
    return size * count;
}

}  // namespace

CurlUpdateFeedFetcher::CurlUpdateFeedFetcher(std::optional<std::filesystem::path> certificateAuthorities)
    : certificateAuthorities_(std::move(certificateAuthorities)) {}

Expected<std::string, std::string> CurlUpdateFeedFetcher::fetch(const std::string& url) {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return Unexpected{std::string("The HTTP client could not be created.")};
    CURL* curl = handle.get();
    std::string body;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (certificateAuthorities_) curl_easy_setopt(curl, CURLOPT_CAINFO, certificateAuthorities_->c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kTimeout).count()));
    // Signals act on the whole process, so libcurl must not use them for its timeouts while other
    // threads run.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // Without this, a status of 400 or above would count as success and the server's error page
    // would be returned as the feed.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBounded);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_WRITE_ERROR) return Unexpected{std::string("The update feed is too large.")};
    if (result != CURLE_OK) {
        return Unexpected{std::string("The update server could not be reached: ") +
                          (errorText[0] != '\0' ? errorText : curl_easy_strerror(result))};
    }
    return body;
}

}  // namespace kestova
