#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestova {

// Who holds a local TCP port another process listens on, as far as /proc
// shows it: the socket's owner from /proc/net/tcp and /proc/net/tcp6 (any
// user's sockets are listed there), and the program only when one of this
// user's own processes holds it (another user's descriptors cannot be read).
//
// Plain file reads on the calling thread; any thread.
struct PortHolder {
    uid_t uid = 0;
    // The owner's login name, or absent when the user database has none.
    std::optional<std::string> userName;
    // The holding program's name (/proc/PID/comm) and pid, when readable.
    std::optional<std::string> program;
    std::optional<pid_t> pid;

    // "user NAME" (or "user UID"), with "the program NAME (pid N) of " before
    // it when the program is known.
    std::string describe() const;
};

// One listening socket of /proc/net/tcp or /proc/net/tcp6.
struct ListeningSocket {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    uid_t uid = 0;
    std::uint64_t inode = 0;
};

// The sockets in state LISTEN of one such table's text; lines that do not
// parse are skipped.
std::vector<ListeningSocket> parseListeningSockets(std::string_view procNetTcpText);

// The holder of a listener that keeps `address`:`port` from being bound:
// one on that address or on the wildcard address of its family (a
// dual-stack wildcard of IPv6 too, for an IPv4 address). Absent when /proc
// shows none.
std::optional<PortHolder> findPortHolder(const boost::asio::ip::address& address, std::uint16_t port,
                                         const std::filesystem::path& procRoot = "/proc");

// Whether /proc shows a listener holding `address`:`port` (see findPortHolder).
bool isPortHeld(const boost::asio::ip::address& address, std::uint16_t port,
                const std::filesystem::path& procRoot = "/proc");

}  // namespace kestova
