/*
 * Gives a test a second local account without altering the machine. The test executable runs
 * itself again, filtered to the current test, inside private mount and network namespaces where
 * copies of the user database hold the extra account. An environment variable marks that inner
 * run, so a test must branch on inPrivateWorld() or it would start itself over and over. Inside,
 * uid() and gid() find the account, and HeldPort can take them to keep a TCP port listening under
 * that user from a forked process.
 */
#include "testsupport/SecondLocalUser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/TemporaryDirectory.h"

namespace kestova::testing {

namespace {

// The script below reads this variable by its literal name for useradd, so the two must change
// together.
constexpr const char* kMarker = "KESTOVA_TEST_SECOND_USER";

// Copies of the user database in a directory of the test's, the user added
// there, the copies mounted over the machine's inside this namespace only.
const char* kPrivateWorld = R"(set -e
ip link set lo up
root="$1"; shift
mkdir -p "$root/etc"
for f in passwd group shadow gshadow login.defs; do [ -e "/etc/$f" ] && cp -p "/etc/$f" "$root/etc/"; done
useradd --prefix "$root" --no-create-home --shell /usr/sbin/nologin --user-group "$KESTOVA_TEST_SECOND_USER"
for f in passwd group shadow gshadow; do [ -e "$root/etc/$f" ] && mount --bind "$root/etc/$f" "/etc/$f"; done
exec "$@"
)";

std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Closes the quotes around each single quote, so it's becomes 'it'\''s' and the shell sees one
// word.
std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// The result lives in storage that a later lookup may overwrite, so callers copy the field they
// need at once.
const passwd* entry() {
    return ::getpwnam(SecondLocalUser::kName);
}

}  // namespace

bool SecondLocalUser::inPrivateWorld() {
    return std::getenv(kMarker) != nullptr;
}

void SecondLocalUser::runThisTestInPrivateWorld() {
    if (::geteuid() != 0) GTEST_SKIP() << "adding a second local user needs root";
    if (std::system("unshare --mount --net true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private namespaces here (unshare --mount --net)";
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    TemporaryDirectory world;
    const auto output = world.path() / "output";
    // The word sh after the script fills $0, which makes the directory $1; after the shift, "$@"
    // is the test command. The executable is named by this process's number because /proc/self
    // would mean the process that resolves it.
    const std::string command =
        std::string(kMarker) + "=" + kName + " unshare --mount --net --propagation private -- sh -c " +
        quoted(kPrivateWorld) + " sh " + quoted(world.path().string()) + " /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter=" + quoted(filter) + " >" + quoted(output.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    const auto text = readAll(output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // Exit status 0 is not enough: a run that skipped the test, or matched none, also ends with 0.
    ASSERT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

uid_t SecondLocalUser::uid() {
    const auto* found = entry();
    return found ? found->pw_uid : static_cast<uid_t>(-1);
}

gid_t SecondLocalUser::gid() {
    const auto* found = entry();
    return found ? found->pw_gid : static_cast<gid_t>(-1);
}

HeldPort::HeldPort(const std::string& address, std::uint16_t port, std::optional<uid_t> asUser,
                   std::optional<gid_t> asGroup) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        // Only system calls from here on: the parent may have threads.
        ::close(ready[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The group goes first, since after setuid to an ordinary user the process may no longer
        // change it.
        if (asGroup && ::setgid(*asGroup) != 0) _exit(2);
        if (asUser && ::setuid(*asUser) != 0) _exit(2);
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        // As servers do: a connection of an earlier test in TIME_WAIT does not hold the port.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Leaves the same port number free on IPv4.
        if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0) _exit(3);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) _exit(4);
        while (true) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits for the child's byte, or for end of file when the child exits early, which needs the
    // parent's write end closed first.
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    pid_ = pid;
    if (!listening) release();
}

HeldPort::~HeldPort() {
    release();
}

void HeldPort::release() {
    // Makes a second call harmless, and keeps -1 from kill, where it would address every process
    // it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace kestova::testing
