/*
 * Runs a private PulseAudio or PipeWire server in a temporary directory and drives it through
 * pactl. Both kinds end up with a null sink as the speaker and a second null sink whose monitor is
 * remapped into the microphone source. start spawns the parts, waits until the server answers and
 * then sets the defaults. pids_ holds the parts in the order they started, and end walks it
 * backwards; PipeWire's session bus has a pid of its own and outlives stop and kill, so that a
 * later start can reuse it.
 */
#include "testsupport/PulseAudioDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/ChildProcess.h"

extern char** environ;

namespace kestova::testing {

namespace {

// The limit of each single wait, not of the whole start: a PipeWire start goes through several
// waits, each with a fresh deadline.
constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kCommandTimeout = std::chrono::milliseconds(10000);

// The cast drops the fraction, so 997.6 becomes "997".
std::string formatHz(double hz) { return std::to_string(static_cast<long>(hz)); }

// Looks in fixed directories and not in PATH; the first executable match wins.
std::filesystem::path findProgram(const std::string& name) {
    for (const char* directory : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::filesystem::path candidate = std::filesystem::path(directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " is not installed (scripts/bootstrap installs it)");
}

// Turns a failed pactl result into an exception, for callers that cannot go on without it.
void require(const Expected<std::string, std::string>& result) {
    if (!result) throw std::runtime_error(result.error());
}

}  // namespace

std::vector<AudioServerKind> allAudioServerKinds() { return {AudioServerKind::pulseAudio, AudioServerKind::pipeWire}; }

std::string audioServerTestName(const ::testing::TestParamInfo<AudioServerKind>& info) {
    return info.param == AudioServerKind::pipeWire ? "PipeWire" : "PulseAudio";
}

void PrintTo(AudioServerKind kind, std::ostream* out) {
    *out << (kind == AudioServerKind::pipeWire ? "PipeWire" : "PulseAudio");
}

PulseAudioDaemon::PulseAudioDaemon(Tones tones, AudioServerKind kind)
    : tones_(tones), kind_(kind), directory_("kestova-pulse") {
    for (const char* sub : {"home", "runtime", "state", "config"}) std::filesystem::create_directories(directory_.path() / sub);
    serverVariable_ = std::make_unique<ScopedEnvironmentVariable>("PULSE_SERVER", serverAddress());
    try {
        start();
    } catch (...) {
        // No destructor runs for a constructor that throws: end what started.
        endAll();
        throw;
    }
}

PulseAudioDaemon::~PulseAudioDaemon() { endAll(); }

// The server's parts go before the bus they talk over. The check for a positive pid matters: the
// system's kill with -1 would signal every process this user may signal.
void PulseAudioDaemon::endAll() {
    kill();
    if (sessionBusPid_ > 0) {
        ::kill(sessionBusPid_, SIGKILL);
        reap(sessionBusPid_, std::chrono::milliseconds(5000));
        sessionBusPid_ = -1;
    }
}

std::string PulseAudioDaemon::serverAddress() const {
    const auto& root = directory_.path();
    // PipeWire puts its pulse socket under XDG_RUNTIME_DIR/pulse, while PulseAudio gets its path
    // as a module argument. waitUntilReady relies on the five characters of "unix:" in front.
    return "unix:" + (kind_ == AudioServerKind::pipeWire ? root / "runtime/pulse/native" : root / "native").string();
}

// More than a query: it reaps a part that has exited and ends the others. If wireplumber dies, for
// example, pipewire-pulse and pipewire are killed too and pids_ is left empty, so start can begin
// afresh. The reaped pid is erased first, so that end does not signal it.
bool PulseAudioDaemon::isRunning() {
    if (pids_.empty()) return false;
    for (std::size_t index = 0; index < pids_.size(); ++index) {
        int status = 0;
        if (::waitpid(pids_[index], &status, WNOHANG) == pids_[index]) {
            // One part gone is the whole server gone; end the rest.
            pids_.erase(pids_.begin() + static_cast<std::ptrdiff_t>(index));
            end(SIGKILL);
            return false;
        }
    }
    return true;
}

void PulseAudioDaemon::start() {
    // Starting a running server does nothing; after stop or kill the same object can be started
    // again in the same directory.
    if (isRunning()) return;
    if (kind_ == AudioServerKind::pipeWire) {
        startPipeWire();
    } else {
        startPulseAudio();
    }
    require(pactlUntilAccepted({"set-default-sink", kSpeakerSink}));
    require(pactlUntilAccepted({"set-default-source", kMicrophoneSource}));
}

Expected<std::string, std::string> PulseAudioDaemon::pactlUntilAccepted(const std::vector<std::string>& arguments) {
    // A server that just answered may not take every request yet (PipeWire's
    // pulse server refuses modules until its graph is up).
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (true) {
        auto result = pactl(arguments);
        // The deadline is checked after an attempt, so at least one is made and the last may
        // finish later than the limit. The caller then gets the error of that last attempt.
        if (result || std::chrono::steady_clock::now() >= deadline) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

pid_t PulseAudioDaemon::spawn(const std::string& name, std::vector<std::string> arguments) {
    const auto& root = directory_.path();
    const std::string program = findProgram(name);
    // By convention argv[0] is the program itself.
    arguments.insert(arguments.begin(), program);

    // The server's environment: everything private to this directory.
    std::vector<std::string> environment;
    const std::vector<std::pair<std::string, std::string>> overrides = {
        {"HOME", (root / "home").string()},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"PULSE_RUNTIME_PATH", (root / "runtime").string()},
        {"PULSE_STATE_PATH", (root / "state").string()},
        {"XDG_STATE_HOME", (root / "state").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
    };
    for (char** entry = environ; *entry; ++entry) {
        std::string variable(*entry);
        auto variableName = variable.substr(0, variable.find('='));
        // These would lead the new server to another server or bus, so they are dropped. Only the
        // bus address is set again below, for PipeWire.
        bool replaced = variableName == "PULSE_SERVER" || variableName == "DBUS_SESSION_BUS_ADDRESS" ||
                        variableName == "PIPEWIRE_REMOTE" || variableName == "PIPEWIRE_RUNTIME_DIR";
        // This also drops an inherited PULSE_RUNTIME_PATH or PULSE_STATE_PATH for PipeWire,
        // although the loop below does not put them back for that kind.
        for (const auto& [key, value] : overrides) replaced = replaced || key == variableName;
        if (!replaced) environment.push_back(variable);
    }
    for (const auto& [key, value] : overrides) {
        // PipeWire's pulse server would put its socket straight into
        // PULSE_RUNTIME_PATH instead of XDG_RUNTIME_DIR/pulse.
        if (kind_ == AudioServerKind::pipeWire && key.rfind("PULSE_", 0) == 0) continue;
        environment.push_back(key + "=" + value);
    }
    // PipeWire's parts find each other's settings on a session bus of their own.
    if (kind_ == AudioServerKind::pipeWire) {
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "runtime/bus").string());
    }

    // The pointers refer to the strings in arguments and environment, which must stay unchanged
    // until the spawn.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string logPath = (root / (name + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier runs when the server is restarted, so log can show
    // them all. The file name must match the names listed there.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + name + ": " + std::strerror(error));
    return pid;
}

void PulseAudioDaemon::startPulseAudio() {
    const auto& root = directory_.path();
    // A killed server can leave its socket behind, and waitUntilReady would take the old file for
    // a sign of the new server.
    std::filesystem::remove(root / "native");
    // "-n" skips the default start-up script, so just the modules listed here are loaded, and an
    // idle time of -1 keeps the server up without clients. The modules load in order: the remap
    // source names the microphone sink's monitor, so that sink must come before it.
    std::vector<std::string> arguments = {
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--system=no",
        "--realtime=no",
        "--high-priority=no",
        "--log-target=stderr",
        "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + (root / "native").string(),
        "-L", std::string("module-null-sink rate=48000 channels=2 sink_name=") + kSpeakerSink,
        "-L", std::string("module-null-sink rate=48000 channels=2 sink_name=") + kMicrophoneSink,
        "-L", std::string("module-remap-source source_name=") + kMicrophoneSource + " master=" + kMicrophoneSink + ".monitor",
    };
    for (const auto& [sink, hz] : {std::pair{kSpeakerSink, tones_.speakerHz}, std::pair{kMicrophoneSink, tones_.microphoneHz}}) {
        // A frequency of zero or less leaves the sink silent. With 440 the sink gets a module-sine
        // with "frequency=440", loaded after the sinks it plays into.
        if (hz <= 0) continue;
        arguments.push_back("-L");
        arguments.push_back(std::string("module-sine sink=") + sink + " frequency=" + formatHz(hz));
    }
    // The pid is recorded before the wait, so that a failed start-up can still end the process.
    pids_.push_back(spawn("pulseaudio", std::move(arguments)));
    waitUntilReady();
}

void PulseAudioDaemon::startSessionBus() {
    if (sessionBusPid_ > 0) {
        int status = 0;
        // Zero means that the bus still runs and is reused. Any other answer means it is gone, and
        // a new one is started.
        if (::waitpid(sessionBusPid_, &status, WNOHANG) == 0) return;
        sessionBusPid_ = -1;
    }
    const auto bus = directory_.path() / "runtime/bus";
    // waitForFile looks only for the file, so a socket left by a dead bus would end the wait too
    // early.
    std::filesystem::remove(bus);
    sessionBusPid_ = spawn("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()});
    waitForFile(bus, "the session bus");
}

void PulseAudioDaemon::startPipeWire() {
    const auto& root = directory_.path();
    startSessionBus();
    // No hardware: the private session manager leaves real sound cards and
    // Bluetooth alone, so only the test's own null sinks exist.
    const auto settings = root / "config/wireplumber/main.lua.d/51-kestova-test.lua";
    std::filesystem::create_directories(settings.parent_path());
    writeFile(settings, "alsa_monitor.enabled = false\n");
    const auto bluetooth = root / "config/wireplumber/bluetooth.lua.d/51-kestova-test.lua";
    std::filesystem::create_directories(bluetooth.parent_path());
    writeFile(bluetooth, "bluez_monitor.enabled = false\n");
    // Left by an earlier run, these would satisfy the waits below before the new server is up.
    for (const char* stale : {"runtime/pipewire-0", "runtime/pipewire-0.lock", "runtime/pulse/native"}) {
        std::filesystem::remove(root / stale);
    }

    // The session manager and the pulse server are both clients of pipewire's socket, so it must
    // exist before they start.
    pids_.push_back(spawn("pipewire", {}));
    waitForFile(root / "runtime/pipewire-0", "pipewire");
    pids_.push_back(spawn("wireplumber", {}));
    pids_.push_back(spawn("pipewire-pulse", {}));
    waitUntilReady();
    // PipeWire's pulse server has no tone generator: tones come from players
    // of our own, started once the sinks exist.
    for (const char* sink : {kSpeakerSink, kMicrophoneSink}) {
        // Sinks come before the remap source, which names a monitor that exists only once its sink
        // does. The requests are repeated until accepted, because an answer to "info" does not yet
        // mean that modules can be loaded.
        require(pactlUntilAccepted(
            {"load-module", "module-null-sink", "rate=48000", "channels=2", std::string("sink_name=") + sink}));
    }
    require(pactlUntilAccepted({"load-module", "module-remap-source", std::string("source_name=") + kMicrophoneSource,
                   std::string("master=") + kMicrophoneSink + ".monitor"}));
    for (const auto& [sink, hz] : {std::pair{kSpeakerSink, tones_.speakerHz}, std::pair{kMicrophoneSink, tones_.microphoneHz}}) {
        if (hz > 0) tonePlayers_.push_back(std::make_unique<TonePlayer>(serverAddress(), sink, hz));
    }
}

void PulseAudioDaemon::waitForFile(const std::filesystem::path& path, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The parts started so far are ended before the log is read, so that it holds their
            // last output.
            kill();
            throw std::runtime_error(what + " did not come up in time:\n" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PulseAudioDaemon::waitUntilReady() {
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // Drops "unix:" and leaves the plain path of the socket.
    const auto socket = serverAddress().substr(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked in every round, so that a crash is reported at once with the log instead of
        // after the full wait.
        if (!isRunning()) throw std::runtime_error("the audio server exited during start-up:\n" + log());
        // The socket file can exist before the server answers, so a real request has to succeed as
        // well.
        if (std::filesystem::exists(socket) && pactl({"info"})) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill();
    throw std::runtime_error("the audio server did not come up in time:\n" + log());
}

void PulseAudioDaemon::stop() { end(SIGTERM); }

void PulseAudioDaemon::kill() { end(SIGKILL); }

// Tone players go first, while the server they play to is still there. Each part gets up to 5 s
// before reap kills it, so three stubborn parts can take about 15 s. Clearing pids_ makes a second
// call harmless.
void PulseAudioDaemon::end(int signal) {
    tonePlayers_.clear();
    // The last started first: the pulse server before the graph it serves.
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
        ::kill(*pid, signal);
        reap(*pid, std::chrono::milliseconds(5000));
    }
    pids_.clear();
}

void PulseAudioDaemon::reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t result = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means that there is no such child left to wait for, so it counts as done.
        if (result == pid || (result < 0 && errno == ECHILD)) return;
        // A process that outlasts the limit gets SIGKILL, which it cannot ignore, so the blocking
        // wait that follows collects it.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string PulseAudioDaemon::log() const {
    std::string text;
    for (const char* name : {"pulseaudio", "dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"}) {
        const auto path = directory_.path() / (std::string(name) + ".log");
        if (!std::filesystem::exists(path)) continue;
        // The log goes into the messages of other errors, so a file that cannot be read is skipped
        // instead of hiding the first failure.
        try {
            text += "--- " + std::string(name) + "\n" + readFile(path);
        } catch (...) {
        }
    }
    return text.empty() ? "(no log)" : text;
}

// Failing to run pactl and a pactl that reports failure both come back as an error value, which
// lets the start-up loops try again. A missing pactl is different: findProgram throws, and no
// retry follows.
Expected<std::string, std::string> PulseAudioDaemon::pactl(const std::vector<std::string>& arguments) {
    ChildProcessOptions options;
    options.timeout = kCommandTimeout;
    options.environment["PULSE_SERVER"] = serverAddress();
    options.environment["HOME"] = (directory_.path() / "home").string();
    auto result = ChildProcess::run(findProgram("pactl"), arguments, options);
    if (!result) return Unexpected{result.error()};
    if (!result->succeeded()) return Unexpected{"pactl failed: " + result->standardError};
    return result->standardOutput;
}


// From here on pactl is asked once and a refusal throws at once; the repeated attempts are for
// start-up only.
void PulseAudioDaemon::setDefaultSink(const std::string& name) { require(pactl({"set-default-sink", name})); }

void PulseAudioDaemon::setDefaultSource(const std::string& name) { require(pactl({"set-default-source", name})); }

void PulseAudioDaemon::addNullSink(const std::string& name) {
    require(pactl({"load-module", "module-null-sink", "rate=48000", "channels=2", "sink_name=" + name}));
    // The sink's monitor becomes an input of its own: "headset" gives the source "headset_input",
    // which carries what is played into "headset".
    require(pactl({"load-module", "module-remap-source", "source_name=" + name + "_input", "master=" + name + ".monitor"}));
}

int PulseAudioDaemon::sourceVolumePercent(const std::string& name) {
    auto output = pactl({"get-source-volume", name});
    require(output);
    std::smatch match;
    static const std::regex percent(R"((\d+)%)");
    // pactl prints a percentage for each channel and the first one is taken: "front-left: 32768 /
    // 50%" gives 50.
    if (!std::regex_search(*output, match, percent)) throw std::runtime_error("no volume in: " + *output);
    return std::stoi(match[1]);
}

void PulseAudioDaemon::setSourceVolumePercent(const std::string& name, int percent) {
    require(pactl({"set-source-volume", name, std::to_string(percent) + "%"}));
}

}  // namespace kestova::testing
