#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/SerialTaskQueue.h"

namespace kestova {

// A loopback HTTP server for tests: answers every request with the canned
// status and body and records what it received.
class HttpStubServer {
public:
    struct RecordedRequest {
        std::string method;
        std::string target;
        // In the order received, names as sent.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    HttpStubServer();
    ~HttpStubServer();

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

    void respondWith(int statusCode, std::string body);
    std::vector<RecordedRequest> requests() const;

private:
    struct Listener;
    void accept();

    SerialTaskQueue queue_{"Kestova.Tests.HttpStubServer"};
    std::shared_ptr<Listener> listener_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    int statusCode_ = 200;
    std::string body_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace kestova
