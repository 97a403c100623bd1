#pragma once

#include <chrono>
#include <string>

#include "control/CompanionAuthResults.h"
#include "core/Expected.h"
#include "core/Url.h"

namespace kestova {

// The backend's HTTP answer: status and body, nothing else is used.
struct CompanionBackendHttpAnswer {
    long statusCode = 0;
    std::string body;
};

// Posts a JSON body to the pair validation URL with libcurl and waits for the
// answer. Blocking: run it off every component's state queue. It sends only
// the Content-Type header (plus what HTTP itself needs: Host and
// Content-Length), no credentials and no cookies, and follows no redirect.
class CompanionPairValidationClient {
public:
    static constexpr std::chrono::seconds kTimeout{60};

    static Expected<CompanionBackendHttpAnswer, CompanionBackendTransportError> postJson(const Url& url,
                                                                                         const std::string& body);
};

}  // namespace kestova
