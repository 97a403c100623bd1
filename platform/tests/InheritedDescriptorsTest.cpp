#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/DetachedProcess.h"
#include "platform/GroupLeaderProcess.h"
#include "testsupport/TemporaryDirectory.h"

using namespace kestova;
using namespace std::chrono_literals;
using kestova::testing::readFile;
using kestova::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// The descriptors the shell has open, 0 to $1, as " 0 1 2"; written to $2
// when given, else to standard output. Builtins only, and the list is
// written at the end, so the shell opens nothing of its own while it looks.
constexpr const char* kListDescriptors =
    "n=0; list=; while [ $n -le $1 ]; do [ -e /proc/self/fd/$n ] && list=\"$list $n\"; n=$((n + 1)); done; "
    "if [ -n \"$2\" ]; then echo \"$list\" > \"$2.partial\" && mv \"$2.partial\" \"$2\"; else echo \"$list\"; fi";

int highestOpenDescriptor() {
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

std::string waitForRecord(const fs::path& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(path) ? readFile(path) : std::string();
}

// What a test holds while a child starts: descriptors made as a library
// makes them, without close-on-exec (a listening socket, as the servers'
// are, and both ends of a pipe).
class InheritableDescriptors {
public:
    InheritableDescriptors() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            listening_ = ::listen(listener_, 4) == 0;
        }
        piped_ = ::pipe(pipe_) == 0;
    }
    ~InheritableDescriptors() {
        for (int descriptor : {listener_, pipe_[0], pipe_[1]}) {
            if (descriptor >= 0) ::close(descriptor);
        }
    }
    bool ready() const { return listening_ && piped_; }

private:
    int listener_ = -1;
    int pipe_[2] = {-1, -1};
    bool listening_ = false;
    bool piped_ = false;
};

struct StartPath {
    const char* name;
    // Runs kListDescriptors with its two arguments; what it listed, or "".
    std::function<std::string(const std::string& highest, const fs::path& record)> listDescriptors;
    const char* expected;
};

std::string listThroughChildProcess(const std::string& highest, const fs::path&) {
    auto result = ChildProcess::run("/bin/sh", {"-c", kListDescriptors, "sh", highest}, {.timeout = 10s});
    return result ? result->standardOutput : result.error();
}

std::string listThroughDetachedProcess(const std::string& highest, const fs::path& record) {
    auto pid = DetachedProcess::spawn("/bin/sh", {"-c", kListDescriptors, "sh", highest, record.string()});
    if (!pid) return pid.error();
    auto listed = waitForRecord(record);
    DetachedProcess::waitForExit(*pid, 5s);
    return listed;
}

// With two descriptors handed over, as the browser's DevTools pipe is, and
// standard error to a pipe of its own.
std::string listThroughGroupLeaderProcess(const std::string& highest, const fs::path& record) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return "no pipe";
    GroupLeaderProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", kListDescriptors, "sh", highest, record.string()};
    options.environment = {"PATH=/usr/bin:/bin"};
    options.pipeStandardError = true;
    options.inheritedDescriptors = {channel[0], channel[1]};
    auto process = GroupLeaderProcess::spawn(options);
    ::close(channel[0]);
    ::close(channel[1]);
    if (!process) return process.error();
    if (const int errorOutput = process->takeStandardError(); errorOutput >= 0) ::close(errorOutput);
    auto listed = waitForRecord(record);
    process->waitForExit(std::chrono::steady_clock::now() + 5s);
    process->killGroup();
    return listed;
}

}  // namespace

// A program the companion starts gets its standard descriptors and the ones
// handed to it, nothing else: no listening socket or connection of ours,
// which would keep our ports held after we quit, and no pipe of ours.
TEST(InheritedDescriptorsTest, AStartedProgramHasOnlyItsStandardAndHandedOverDescriptors) {
    const StartPath paths[] = {
        {"ChildProcess", listThroughChildProcess, " 0 1 2\n"},
        {"DetachedProcess", listThroughDetachedProcess, " 0 1 2\n"},
        {"GroupLeaderProcess", listThroughGroupLeaderProcess, " 0 1 2 3 4\n"},
    };
    TemporaryDirectory dir;
    InheritableDescriptors held;
    ASSERT_TRUE(held.ready());
    // Every descriptor the test holds is within the range the child looks at.
    const std::string highest = std::to_string(highestOpenDescriptor() + 8);
    for (const auto& path : paths) {
        EXPECT_EQ(path.listDescriptors(highest, dir.path() / path.name), path.expected) << path.name;
    }
}
