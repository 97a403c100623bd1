/*
 * Performs one blocking JSON POST with libcurl and returns the status and body, or a text saying
 * why no answer came. Each call builds its own handle and header list and frees both on every
 * return, so calls share no state. The options must all be set before the transfer runs, and the
 * status can be read only after it.
 */
#include "control/CompanionPairValidationClient.h"

#include <memory>

#include <curl/curl.h>

namespace kestova {
namespace {

// libcurl calls this once for each piece of the body, so it appends. Returning any other number
// than the bytes received would make libcurl abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Expected<CompanionBackendHttpAnswer, CompanionBackendTransportError> CompanionPairValidationClient::postJson(
    const Url& url, const std::string& body) {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return Unexpected{CompanionBackendTransportError{"The HTTP client could not be created."}};

    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    // "Accept:" and "Expect:" remove the headers libcurl would add by itself.
    for (const char* header : {"Content-Type: application/json", "Accept:", "Expect:"}) {
        auto* list = curl_slist_append(headers.get(), header);
        if (!list) return Unexpected{CompanionBackendTransportError{"The HTTP client could not be created."}};
        // Appending to a list that is not empty returns the same head, so ownership must be
        // released first: reset alone would free the list it has just stored. When appending
        // fails, the old list is still owned and gets freed.
        headers.release();
        headers.reset(list);
    }

    char errorText[CURL_ERROR_SIZE] = {};
    CompanionBackendHttpAnswer answer;
    const auto urlText = url.text();
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, urlText.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size below lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kTimeout).count()));
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process
    // with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode result = curl_easy_perform(curl);
    // An HTTP status such as 404 is still CURLE_OK here; only a failed transfer ends in this
    // branch.
    if (result != CURLE_OK) {
        return Unexpected{CompanionBackendTransportError{errorText[0] != '\0' ? std::string(errorText)
                                                                               : curl_easy_strerror(result)}};
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.statusCode);
    return answer;
}

}  // namespace kestova
