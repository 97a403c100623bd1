// A stand-in for the web shell. It writes how it was started (arguments,
// working directory, environment, process group, parent-death signal,
// standard input, and the helper it forked when KESTOVA_TEST_SHELL_CHILD is
// set) as JSON to $KESTOVA_TEST_SHELL_RECORDS/<pid>.json, then
// exits at once when KESTOVA_TEST_SHELL_EXIT is set, or else waits to be
// killed (at most a minute, so a failed test cannot leave it behind).
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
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
