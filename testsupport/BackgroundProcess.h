#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "testsupport/TemporaryDirectory.h"

namespace kestova::testing {

// A program a test leaves running while it works: standard output and error
// go to a log file, and the process is ended (SIGTERM, then SIGKILL) when the
// object goes.
class BackgroundProcess {
public:
    BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const;
    // Polls the output until it holds the text; false after the limit.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);
    // Sends the signal and waits for the exit; the exit status, or absent
    // when the process did not exit normally within the limit.
    std::optional<int> signalAndWait(int signal, std::chrono::milliseconds limit);

private:
    TemporaryDirectory directory_;
    std::filesystem::path logPath_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace kestova::testing
