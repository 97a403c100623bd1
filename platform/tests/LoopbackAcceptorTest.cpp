#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/SerialTaskQueue.h"
#include "platform/LoopbackAcceptor.h"

using namespace kestova;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs in a child process with a descriptor limit just above what it holds:
// clients take the remaining descriptors, so the acceptor's accept fails
// with "Too many open files" until the accepted sockets are closed. Exits
// with the number of acceptor log lines (0 when nothing was accepted after
// the shortage).
[[noreturn]] void runOutOfDescriptorsThenRecover() {
    CapturedLog log;
    SerialTaskQueue queue("MacCompanionApp.LoopbackAcceptorTest");
    std::shared_ptr<LoopbackAcceptor> acceptor;
    std::vector<asio::ip::tcp::socket> accepted;
    std::atomic<int> acceptedCount{0};
    const std::uint16_t port = queue.syncResult([&]() -> std::uint16_t {
        acceptor = std::make_shared<LoopbackAcceptor>(queue.ioContext(), "test accept failed: ");
        acceptor->onAccepted = [&](asio::ip::tcp::socket socket) {
            accepted.push_back(std::move(socket));
            ++acceptedCount;
        };
        auto bound = acceptor->listen(asio::ip::address_v4::loopback(), 0);
        return bound ? *bound : 0;
    });
    if (port == 0) std::_Exit(100);

    const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator{});
    const rlimit limit{static_cast<rlim_t>(open + 16), static_cast<rlim_t>(open + 16)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(101);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> clients;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        clients.push_back(fd);
        std::this_thread::sleep_for(5ms);
    }
    // Two seconds short of descriptors, with clients still waiting.
    std::this_thread::sleep_for(2s);
    const int acceptedBeforeRelief = acceptedCount.load();
    queue.sync([&] { accepted.clear(); });
    // One more client once descriptors are back; the acceptor takes it at
    // its next attempt (the pause is at most 1.6 s by now).
    const int late = ::socket(AF_INET, SOCK_STREAM, 0);
    if (late >= 0 && ::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) clients.push_back(late);
    std::this_thread::sleep_for(2500ms);
    const bool recovered = acceptedCount.load() > acceptedBeforeRelief;
    queue.sync([&] {
        acceptor->close();
        accepted.clear();
    });
    for (int fd : clients) ::close(fd);
    std::_Exit(recovered ? static_cast<int>(log.linesContaining("test accept failed: ").size()) : 0);
}

}  // namespace

// Out of descriptors, the acceptor waits longer and longer between attempts
// and logs the shortage twice in all (when it starts and when it is over)
// instead of ten times a second; it accepts again once descriptors are back.
TEST(LoopbackAcceptorTest, ShortageOfDescriptorsIsLoggedOnceAndOutlasted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime opens descriptors of its own for its checks
    // and misreports when there are none left.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runOutOfDescriptorsThenRecover(), ::testing::ExitedWithCode(2), "");
}

// The listening socket and the accepted ones stay ours when a program is
// started by anything that execs without closing descriptors.
TEST(LoopbackAcceptorTest, ListeningAndAcceptedSocketsAreCloseOnExec) {
    SerialTaskQueue queue("MacCompanionApp.LoopbackAcceptorTest");
    std::shared_ptr<LoopbackAcceptor> acceptor;
    std::atomic<int> acceptedFlags{-1};
    const std::uint16_t port = queue.syncResult([&]() -> std::uint16_t {
        acceptor = std::make_shared<LoopbackAcceptor>(queue.ioContext(), "test accept failed: ");
        acceptor->onAccepted = [&](asio::ip::tcp::socket socket) {
            acceptedFlags = ::fcntl(socket.native_handle(), F_GETFD);
        };
        auto bound = acceptor->listen(asio::ip::address_v4::loopback(), 0);
        return bound ? *bound : 0;
    });
    ASSERT_NE(port, 0);
    // The listener is the one socket in this process bound to that port.
    int listenerFlags = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::stoi(entry.path().filename().string());
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
            bound.sin_family == AF_INET && ntohs(bound.sin_port) == port) {
            listenerFlags = ::fcntl(descriptor, F_GETFD);
        }
    }
    EXPECT_EQ(listenerFlags, FD_CLOEXEC);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (int i = 0; i < 500 && acceptedFlags < 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(acceptedFlags, FD_CLOEXEC);
    ::close(client);
    queue.sync([&] { acceptor->close(); });
}
