/*
 * Sends one JSON body as a blocking HTTP POST through libcurl, whose functions are reached through
 * a CurlLibrary loaded at run time. postJson puts the handle and the header list under owners that
 * free them on every return path, sets the options, performs the transfer and hands back status
 * and body. A transfer that fails becomes a transport error, while an HTTP status such as 404 is
 * still an answer for the caller to judge.
 */
#include "control/CompanionPairValidationClient.h"

#include <memory>

#include "core/CurlLibrary.h"

namespace kestova {
namespace {

// libcurl may call this several times for one answer. Returning fewer bytes than it offered would
// make it abort the transfer as a write error.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct CurlDeleter {
    const CurlLibrary* library;
    void operator()(CURL* handle) const { library->easyCleanup(handle); }
};
struct HeaderListDeleter {
    const CurlLibrary* library;
    void operator()(curl_slist* list) const { library->slistFreeAll(list); }
};

}  // namespace

Expected<CompanionBackendHttpAnswer, CompanionBackendTransportError> CompanionPairValidationClient::postJson(
    const Url& url, const std::string& body) {
    const auto loaded = CurlLibrary::load();
    if (!loaded) return Unexpected{CompanionBackendTransportError{loaded.error()}};
    const CurlLibrary& library = **loaded;
    std::unique_ptr<CURL, CurlDeleter> handle(library.easyInit(), CurlDeleter{&library});
    if (!handle) return Unexpected{CompanionBackendTransportError{"The HTTP client could not be created."}};

    std::unique_ptr<curl_slist, HeaderListDeleter> headers(nullptr, HeaderListDeleter{&library});
    // "Accept:" and "Expect:" remove the headers libcurl would add by itself.
    for (const char* header : {"Content-Type: application/json", "Accept:", "Expect:"}) {
        auto* list = library.slistAppend(headers.get(), header);
        if (!list) return Unexpected{CompanionBackendTransportError{"The HTTP client could not be created."}};
        // slistAppend returned the head of the extended list, which includes the nodes headers
        // already owns, so ownership is let go before reset; a plain reset would free nodes still
        // in use.
        headers.release();
        headers.reset(list);
    }

    char errorText[CURL_ERROR_SIZE] = {};
    CompanionBackendHttpAnswer answer;
    const auto urlText = url.text();
    CURL* curl = handle.get();
    library.easySetopt(curl, CURLOPT_URL, urlText.c_str());
    library.easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    library.easySetopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so body must stay alive until easyPerform returns.
    library.easySetopt(curl, CURLOPT_POSTFIELDS, body.data());
    library.easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    library.easySetopt(curl, CURLOPT_HTTPHEADER, headers.get());
    library.easySetopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kTimeout).count()));
    library.easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
    library.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    library.easySetopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    library.easySetopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    library.easySetopt(curl, CURLOPT_WRITEDATA, &answer.body);
    library.easySetopt(curl, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode result = library.easyPerform(curl);
    if (result != CURLE_OK) {
        // libcurl does not fill the buffer for every failure, so the generic text for the code
        // stands in.
        return Unexpected{CompanionBackendTransportError{errorText[0] != '\0' ? std::string(errorText)
                                                                               : library.easyStrerror(result)}};
    }
    library.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &answer.statusCode);
    return answer;
}

}  // namespace kestova
