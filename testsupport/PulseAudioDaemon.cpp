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

constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kCommandTimeout = std::chrono::milliseconds(10000);

std::string formatHz(double hz) { return std::to_string(static_cast<long>(hz)); }

std::filesystem::path findProgram(const std::string& name) {
    for (const char* directory : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::filesystem::path candidate = std::filesystem::path(directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error(name + " is not installed (scripts/bootstrap installs it)");
}

}  // namespace

PulseAudioDaemon::PulseAudioDaemon(Tones tones) : tones_(tones), directory_("kestova-pulse") {
    for (const char* sub : {"home", "runtime", "state", "config"}) std::filesystem::create_directories(directory_.path() / sub);
    serverVariable_ = std::make_unique<ScopedEnvironmentVariable>("PULSE_SERVER", serverAddress());
    start();
}

PulseAudioDaemon::~PulseAudioDaemon() {
    if (pid_ > 0) kill();
}

std::string PulseAudioDaemon::serverAddress() const { return "unix:" + (directory_.path() / "native").string(); }

bool PulseAudioDaemon::isRunning() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void PulseAudioDaemon::start() {
    if (isRunning()) return;
    const auto& root = directory_.path();
    std::filesystem::remove(root / "native");
    const std::string program = findProgram("pulseaudio");
    std::vector<std::string> arguments = {
        program,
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
        "-L", std::string("module-sine sink=") + kSpeakerSink + " frequency=" + formatHz(tones_.speakerHz),
        "-L", std::string("module-sine sink=") + kMicrophoneSink + " frequency=" + formatHz(tones_.microphoneHz),
    };

    // The server's environment: everything private to this directory.
    std::vector<std::string> environment;
    const std::vector<std::pair<std::string, std::string>> overrides = {
        {"HOME", (root / "home").string()},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"PULSE_RUNTIME_PATH", (root / "runtime").string()},
        {"PULSE_STATE_PATH", (root / "state").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
    };
    for (char** entry = environ; *entry; ++entry) {
        std::string variable(*entry);
        auto name = variable.substr(0, variable.find('='));
        bool replaced = name == "PULSE_SERVER" || name == "DBUS_SESSION_BUS_ADDRESS";
        for (const auto& [key, value] : overrides) replaced = replaced || key == name;
        if (!replaced) environment.push_back(variable);
    }
    for (const auto& [key, value] : overrides) environment.push_back(key + "=" + value);

    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string logPath = (root / "pulseaudio.log").string();
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error(std::string("cannot start pulseaudio: ") + std::strerror(error));
    pid_ = pid;
    waitUntilReady();
    setDefaultSink(kSpeakerSink);
    setDefaultSource(kMicrophoneSource);
}

void PulseAudioDaemon::waitUntilReady() {
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!isRunning()) throw std::runtime_error("pulseaudio exited during start-up:\n" + log());
        if (std::filesystem::exists(directory_.path() / "native") && pactl({"info"})) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill();
    throw std::runtime_error("pulseaudio did not come up in time:\n" + log());
}

void PulseAudioDaemon::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    reap(std::chrono::milliseconds(5000));
}

void PulseAudioDaemon::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(std::chrono::milliseconds(5000));
}

void PulseAudioDaemon::reap(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_ || (result < 0 && errno == ECHILD)) {
            pid_ = -1;
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string PulseAudioDaemon::log() const {
    try {
        return readFile(directory_.path() / "pulseaudio.log");
    } catch (...) {
        return "(no log)";
    }
}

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

namespace {
void require(const Expected<std::string, std::string>& result) {
    if (!result) throw std::runtime_error(result.error());
}
}  // namespace

void PulseAudioDaemon::setDefaultSink(const std::string& name) { require(pactl({"set-default-sink", name})); }

void PulseAudioDaemon::setDefaultSource(const std::string& name) { require(pactl({"set-default-source", name})); }

void PulseAudioDaemon::addNullSink(const std::string& name) {
    require(pactl({"load-module", "module-null-sink", "rate=48000", "channels=2", "sink_name=" + name}));
    require(pactl({"load-module", "module-remap-source", "source_name=" + name + "_input", "master=" + name + ".monitor"}));
}

int PulseAudioDaemon::sourceVolumePercent(const std::string& name) {
    auto output = pactl({"get-source-volume", name});
    require(output);
    std::smatch match;
    static const std::regex percent(R"((\d+)%)");
    if (!std::regex_search(*output, match, percent)) throw std::runtime_error("no volume in: " + *output);
    return std::stoi(match[1]);
}

void PulseAudioDaemon::setSourceVolumePercent(const std::string& name, int percent) {
    require(pactl({"set-source-volume", name, std::to_string(percent) + "%"}));
}

}  // namespace kestova::testing
