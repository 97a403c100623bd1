/*
 * Runs a child to its end and gathers what it wrote. SessionSpawn starts it with pipes on standard
 * output and error and, when there is input to send, on standard input too. A single poll loop
 * then feeds and drains the pipes together, so a full pipe in one direction does not hold up the
 * other. The loop ends when both output pipes close, the deadline passes or poll fails; on each of
 * these ways out the child is reaped afterwards.
 */
#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/QueueCheck.h"
#include "platform/ExecStrings.h"
#include "platform/SessionSpawn.h"

extern char** environ;

namespace kestova {

namespace {

// Closes its descriptors on every path out of run().
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    // Close-on-exec, so the child holds only the duplicates made for its standard streams. An
    // inherited writing end of its own input would keep it from ever reading end-of-file.
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    void closeEnd(int end) {
        if (fds[end] >= 0) ::close(fds[end]);
        fds[end] = -1;
    }
};

// Ours minus the overridden names, then the overrides that have a value, so no overridden name
// appears twice. With PATH=/bin and LANG=C here, and overrides of LANG absent and TZ=UTC, the
// result is PATH=/bin, TZ=UTC.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        auto name = text.substr(0, text.find('='));
        if (!overrides.count(name)) entries.push_back(std::move(text));
    }
    for (const auto& [name, value] : overrides) {
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

}  // namespace

Expected<ChildProcessResult, std::string> ChildProcess::run(const std::filesystem::path& program,
                                                            const std::vector<std::string>& arguments,
                                                            const ChildProcessOptions& options) {
    KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE("ChildProcess::run of " + program.string());
    Pipe output, error, input;
    if (!output.open() || !error.open() || (options.standardInput && !input.open())) {
        return Unexpected{std::string("cannot create pipes: ") + std::strerror(errno)};
    }

    SessionSpawn spawner;
    if (options.standardInput) {
        spawner.duplicate(input.fds[0], STDIN_FILENO);
    } else {
        spawner.inputFromNull();
    }
    spawner.duplicate(output.fds[1], STDOUT_FILENO);
    spawner.duplicate(error.fds[1], STDERR_FILENO);

    auto environment = mergedEnvironment(options.environment);
    auto environmentPointers = execPointers(environment);
    const auto started = spawner.start(program, arguments, environmentPointers.data());
    if (!started) {
        return Unexpected{"cannot start " + program.string() + ": " + std::strerror(started.error())};
    }
    const pid_t pid = *started;
    // Reading reports end-of-file only once no writing end is open, so keeping ours would hide the
    // end from the loop below.
    output.closeEnd(1);
    error.closeEnd(1);
    input.closeEnd(0);

    ChildProcessResult result;
    std::string pendingInput = options.standardInput.value_or("");
    std::size_t inputOffset = 0;
    if (options.standardInput && pendingInput.empty()) input.closeEnd(1);
    // A blocking write of more than the pipe can take would stop us from draining output, while
    // the child may itself be blocked on writing it.
    if (input.fds[1] >= 0) fcntl(input.fds[1], F_SETFL, O_NONBLOCK);

    const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                          : std::nullopt;
    char buffer[16384];
    while (output.fds[0] >= 0 || error.fds[0] >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        for (int fd : {output.fds[0], error.fds[0]}) {
            if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
        }
        if (input.fds[1] >= 0) fds[count++] = {input.fds[1], POLLOUT, 0};

        int waitMs = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            // Whole milliseconds: 0.6 ms left counts as 0 and ends the wait. A negative value must
            // not get past here, as poll takes it as no limit.
            if (left.count() <= 0) {
                result.timedOut = true;
                kill(pid, SIGKILL);
                break;
            }
            waitMs = static_cast<int>(left.count());
        }
        const int ready = poll(fds, count, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            kill(pid, SIGKILL);
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == input.fds[1]) {
                const ssize_t written = write(input.fds[1], pendingInput.data() + inputOffset, pendingInput.size() - inputOffset);
                if (written > 0) inputOffset += static_cast<std::size_t>(written);
                // A child that closed its input early is no failure: the rest of the input is
                // dropped and its output is still collected.
                if (written < 0 && errno != EAGAIN && errno != EINTR) inputOffset = pendingInput.size();
                if (inputOffset >= pendingInput.size()) input.closeEnd(1);
                continue;
            }
            const bool isOutput = fds[i].fd == output.fds[0];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (isOutput ? result.standardOutput : result.standardError).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                (isOutput ? output : error).closeEnd(0);
            }
        }
    }
    // The child may have closed its outputs yet still be reading input; without this end-of-file
    // the wait below might never return.
    input.closeEnd(1);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.terminatingSignal = WTERMSIG(status);
    return result;
}

}  // namespace kestova
