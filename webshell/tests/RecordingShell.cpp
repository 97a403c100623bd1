// A stand-in for the web shell. It writes how it was started (arguments,
// working directory, environment, process group, parent-death signal,
// standard input, and the helper it forked when KESTOVA_TEST_SHELL_CHILD is
// set) as JSON to $KESTOVA_TEST_SHELL_RECORDS/<pid>.json, then
// exits at once when KESTOVA_TEST_SHELL_EXIT is set, or else waits to be
// killed (at most a minute, so a failed test cannot leave it behind).
// KESTOVA_TEST_SHELL_ON_TERM set to "close" makes it note SIGTERM in
// $KESTOVA_TEST_SHELL_RECORDS/<pid>.closed and exit, as a browser closes;
// set to "ignore", it ignores SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {
char closedRecord[4096];

void closeOnTerm(int) {
    const int file = open(closedRecord, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file >= 0) close(file);
    _exit(0);
}
}  // namespace

int main(int argc, char** argv) {
    // Before the record: the test may signal as soon as it sees it.
    if (const char* onTerm = std::getenv("KESTOVA_TEST_SHELL_ON_TERM")) {
        const char* directory = std::getenv("KESTOVA_TEST_SHELL_RECORDS");
        if (std::string(onTerm) == "close" && directory) {
            std::snprintf(closedRecord, sizeof closedRecord, "%s/%d.closed", directory, static_cast<int>(getpid()));
            std::signal(SIGTERM, closeOnTerm);
        } else if (std::string(onTerm) == "ignore") {
            std::signal(SIGTERM, SIG_IGN);
        }
    }
    nlohmann::json record;
    std::error_code error;
    record["executable"] = std::filesystem::read_symlink("/proc/self/exe", error).string();
    record["arguments"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) record["arguments"].push_back(argv[i]);
    record["workingDirectory"] = std::filesystem::current_path().string();
    record["environment"] = nlohmann::json::object();
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        const auto equals = text.find('=');
        record["environment"][text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    record["pid"] = getpid();
    record["processGroup"] = getpgrp();
    int deathSignal = 0;
    prctl(PR_GET_PDEATHSIG, &deathSignal);
    record["parentDeathSignal"] = deathSignal;
    record["standardInput"] = std::filesystem::read_symlink("/proc/self/fd/0", error).string();

    // A helper of the shell's own, in its process group (as a browser's are).
    if (std::getenv("KESTOVA_TEST_SHELL_CHILD")) {
        const pid_t child = fork();
        if (child == 0) {
            // Another executable, so only the group reaches it.
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        record["childPid"] = child;
    }

    if (const char* directory = std::getenv("KESTOVA_TEST_SHELL_RECORDS")) {
        const std::filesystem::path final = std::filesystem::path(directory) / (std::to_string(getpid()) + ".json");
        auto partial = final;
        partial += ".partial";
        std::ofstream(partial) << record.dump();
        std::filesystem::rename(partial, final, error);
    }
    if (std::getenv("KESTOVA_TEST_SHELL_EXIT")) return 0;
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
}
