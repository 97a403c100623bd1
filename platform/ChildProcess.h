#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"

namespace kestova {

struct ChildProcessResult {
    // The exit status, or absent when a signal ended the process.
    std::optional<int> exitStatus;
    std::optional<int> terminatingSignal;
    bool timedOut = false;
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return exitStatus == 0; }
};

struct ChildProcessOptions {
    // Bytes written to the child's standard input; absent: /dev/null.
    std::optional<std::string> standardInput;
    // The child is killed (SIGKILL) once this has passed.
    std::optional<std::chrono::milliseconds> timeout;
    // Variables set (or, with an absent value, removed) on top of ours.
    std::map<std::string, std::optional<std::string>> environment;
};

// Runs a program by path with an argument vector (never through a shell),
// collects its standard output and standard error separately, and waits for
// it on the calling thread, which therefore must not be the main queue's
// (checked in debug builds). The error is a description of why it could not
// be started. Writing to a child that has gone away needs SIGPIPE ignored,
// which both mains do.
class ChildProcess {
public:
    static Expected<ChildProcessResult, std::string> run(const std::filesystem::path& program,
                                                         const std::vector<std::string>& arguments,
                                                         const ChildProcessOptions& options = {});
};

}  // namespace kestova
