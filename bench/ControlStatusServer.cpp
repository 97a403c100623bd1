// The control server alone, over TLS with a given certificate and key, for
// bench/control-api: the request path the web app's status polls take, without
// the audio side of the companion.
//
//   control_status_server <certificate.pem> <key.pem> <port>
//
// Prints "listening" once it accepts and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "control/CompanionAuthManager.h"
#include "control/LocalControlServer.h"
#include "core/Scheduler.h"
#include "core/Url.h"
#include "localhost/LocalhostTlsIdentity.h"

namespace {

std::string readFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestova;
    if (argc != 4) {
        std::cerr << "usage: control_status_server <certificate.pem> <key.pem> <port>\n";
        return 2;
    }
    // Blocked before any thread starts, so only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto identity = LocalhostTlsIdentity::fromPem(readFile(argv[1]), readFile(argv[2]));
    if (!identity) {
        std::cerr << "unusable certificate or key\n";
        return 1;
    }
    auto tls = identity->makeServerContext();
    if (!tls) {
        std::cerr << "no TLS context\n";
        return 1;
    }
    auto& scheduler = SystemScheduler::shared();
    // Pairing is not benchmarked: the backend address is never called.
    CompanionTrustedBackendConfiguration backend{*Url::parse("https://127.0.0.1:9/api/desktop-pair/validate"), false};
    LocalControlServer::Configuration configuration;
    configuration.port = static_cast<std::uint16_t>(std::stoi(argv[3]));
    configuration.authManager = CompanionAuthManager::create(backend, scheduler);
    configuration.allowedOrigins = {"http://localhost:4200"};
    configuration.tlsContext = *tls;
    auto server = LocalControlServer::create(std::move(configuration), scheduler);
    if (auto started = server->start(); !started) {
        std::cerr << started.error().message << "\n";
        return 1;
    }
    std::cout << "listening" << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    server->stop();
    return 0;
}
