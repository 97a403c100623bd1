/*
 * Finds which listening socket keeps a local TCP port taken, and for whom, from the kernel's text
 * tables under a proc root. Table text is split into lines and columns, parsed into listeners, and
 * the one that conflicts with the wanted address is picked. Its user number is then looked up as a
 * login name, and its inode ties the table row to a process through the links in that process's fd
 * directory. Nothing is kept between calls, so an answer is a snapshot that may be out of date
 * once returned.
 */
#include "platform/PortHolder.h"

#include <array>
#include <charconv>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "platform/ProcFile.h"

namespace kestova {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kListenState = "0A";

// The whole text must be hexadecimal digits: an empty string, a trailing character or a value
// beyond 64 bits gives no value.
std::optional<std::uint64_t> parseHex(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The kernel prints the address as 32-bit words in the machine's byte order.
std::optional<asio::ip::address> parseAddress(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const auto value = parseHex(hex.substr(word * 8, 8));
        if (!value) return std::nullopt;
        const auto host = static_cast<std::uint32_t>(*value);
        // Copying the number's memory undoes the kernel's printing: on a little-endian machine
        // 0100007F is stored as the bytes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(bytes.data() + word * 4, &host, 4);
    }
    if (hex.size() == 8) {
        asio::ip::address_v4::bytes_type v4;
        std::copy_n(bytes.begin(), 4, v4.begin());
        return asio::ip::address_v4(v4);
    }
    return asio::ip::address_v6(bytes);
}

// Runs of blanks count as one separator and leading ones yield no empty field, so column numbers
// hold despite the table's padding. The views point into the caller's text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start < line.size()) {
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        if (start >= line.size()) break;
        auto end = start;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        result.push_back(line.substr(start, end - start));
        start = end;
    }
    return result;
}

bool blocks(const asio::ip::address& listening, const asio::ip::address& wanted) {
    if (listening == wanted) return true;
    // An IPv4 listener does not block an IPv6 address here, not even as 0.0.0.0.
    if (listening.is_v4()) return wanted.is_v4() && listening.to_v4().is_unspecified();
    const auto v6 = listening.to_v6();
    if (wanted.is_v6()) return v6.is_unspecified();
    // An IPv6 wildcard listener takes IPv4 too unless it is IPv6-only,
    // which the table does not say; a v4-mapped listener is IPv4's.
    return v6.is_unspecified() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == wanted.to_v4());
}

std::optional<ListeningSocket> findListener(const asio::ip::address& address, std::uint16_t port,
                                            const std::filesystem::path& procRoot) {
    // Exact matches first: they are the likelier culprits.
    std::optional<ListeningSocket> wildcard;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        for (const auto& socket : parseListeningSockets(readProcFile((procRoot / table).string()))) {
            if (socket.port != port || !blocks(socket.address, address)) continue;
            if (socket.address == address) return socket;
            if (!wildcard) wildcard = socket;
        }
    }
    return wildcard;
}

// The entries of a /proc directory; processes come and go while it is read,
// so errors end the listing instead of throwing.
std::vector<std::filesystem::path> listDirectory(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    // A directory that cannot be opened gives an empty list; a failure midway keeps the entries
    // read so far.
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) entries.push_back(it->path());
    return entries;
}

// A process of this user whose descriptors include the socket.
std::optional<std::pair<pid_t, std::string>> findOwnProcess(std::uint64_t inode, const std::filesystem::path& procRoot) {
    if (inode == 0) return std::nullopt;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    for (const auto& process : listDirectory(procRoot)) {
        const auto name = process.filename().string();
        pid_t pid = 0;
        const auto [end, parseError] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The number must fill the whole name, which passes over entries such as self and net.
        if (parseError != std::errc() || end != name.data() + name.size()) continue;
        for (const auto& fd : listDirectory(process / "fd")) {
            std::error_code linkError;
            // A link that cannot be read gives an empty path, which never equals the target.
            if (std::filesystem::read_symlink(fd, linkError).string() != target) continue;
            auto comm = readProcFile((process / "comm").string());
            while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
            // The text is empty when the process ended meanwhile; giving up here means a pid is
            // never reported without a name.
            if (comm.empty()) return std::nullopt;
            return std::pair{pid, comm};
        }
    }
    return std::nullopt;
}

std::optional<std::string> userNameOf(uid_t uid) {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry counts as success with a null result, so both are checked.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) {
        return std::nullopt;
    }
    // pw_name points into the local buffer, so the name is copied out before that goes.
    return std::string(found->pw_name);
}

}  // namespace

std::string PortHolder::describe() const {
    std::string user = "user " + userName.value_or(std::to_string(uid));
    if (!program) return user;
    return "the program " + *program + (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()) + " of " + user;
}

std::vector<ListeningSocket> parseListeningSockets(std::string_view text) {
    std::vector<ListeningSocket> sockets;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // The table's heading line has "st" in the state column, so it drops out along with
        // sockets in other states.
        const auto columns = fields(text.substr(start, end - start));
        start = end + 1;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        if (columns.size() < 10 || columns[3] != kListenState) continue;
        const auto local = columns[1];
        const auto colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        const auto address = parseAddress(local.substr(0, colon));
        // The port is printed as a plain number, not in memory order: 1F90 is 8080.
        const auto port = parseHex(local.substr(colon + 1));
        std::uint64_t uid = 0;
        std::uint64_t inode = 0;
        const auto uidText = columns[7];
        const auto inodeText = columns[9];
        if (std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid).ec != std::errc() ||
            std::from_chars(inodeText.data(), inodeText.data() + inodeText.size(), inode).ec != std::errc()) {
            continue;
        }
        // parseHex accepts up to 64 bits, so the range is checked before narrowing; otherwise
        // 10050 would pass as port 0x50, which is 80.
        if (!address || !port || *port > 0xffff) continue;
        sockets.push_back({*address, static_cast<std::uint16_t>(*port), static_cast<uid_t>(uid), inode});
    }
    return sockets;
}

std::optional<PortHolder> findPortHolder(const asio::ip::address& address, std::uint16_t port,
                                         const std::filesystem::path& procRoot) {
    const auto socket = findListener(address, port, procRoot);
    if (!socket) return std::nullopt;
    PortHolder holder;
    holder.uid = socket->uid;
    holder.userName = userNameOf(socket->uid);
    // Another user's descriptors are not ours to read (root's are, but a
    // companion runs as the desktop user).
    if (socket->uid == ::geteuid()) {
        // Without a match the program and pid stay absent, and the owner is still reported.
        if (auto process = findOwnProcess(socket->inode, procRoot)) {
            holder.pid = process->first;
            holder.program = process->second;
        }
    }
    return holder;
}

bool isPortHeld(const asio::ip::address& address, std::uint16_t port, const std::filesystem::path& procRoot) {
    return findListener(address, port, procRoot).has_value();
}

}  // namespace kestova
