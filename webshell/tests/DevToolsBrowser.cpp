// A stand-in for a browser started with --remote-debugging-pipe. It appends
// its arguments as one JSON line to $KESTOVA_TEST_BROWSER_STARTS, then reads
// DevTools commands on descriptor 3 (NUL-ended JSON), appends each as a JSON
// line to $KESTOVA_TEST_BROWSER_COMMANDS and answers on descriptor 4 as a
// browser with one page would (with KESTOVA_TEST_BROWSER_NO_PAGE set: with
// none). It exits when the pipe closes, on Browser.close, on SIGTERM, or after a minute, so a
// failed test cannot leave it behind. Without the pipe, or with
// KESTOVA_TEST_BROWSER_DROP_PIPE set (a browser that lets its pipe go), it
// just waits.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

void appendLine(const char* variable, const nlohmann::json& value) {
    if (const char* path = std::getenv(variable)) std::ofstream(path, std::ios::app) << value.dump() << "\n";
}

nlohmann::json answerTo(const nlohmann::json& command, std::string& pageUrl) {
    const auto method = command.value("method", std::string());
    const auto params = command.value("params", nlohmann::json::object());
    nlohmann::json answer{{"id", command.value("id", 0)}};
    if (command.contains("sessionId")) answer["sessionId"] = command["sessionId"];
    if (method == "Target.getTargets") {
        auto infos = nlohmann::json::array();
        infos.push_back({{"targetId", "BROWSER-HELPER"}, {"type", "service_worker"}, {"url", "chrome://helper"}});
        if (!std::getenv("KESTOVA_TEST_BROWSER_NO_PAGE")) {
            infos.push_back({{"targetId", "PAGE-1"}, {"type", "page"}, {"url", pageUrl}});
        }
        answer["result"] = {{"targetInfos", infos}};
    } else if (method == "Target.attachToTarget") {
        answer["result"] = {{"sessionId", "SESSION-1"}};
    } else if (method == "Page.navigate") {
        pageUrl = params.value("url", std::string());
        answer["result"] = {{"frameId", "FRAME-1"}};
    } else if (method == "Target.activateTarget" || method == "Target.detachFromTarget" ||
               method == "Browser.close") {
        answer["result"] = nlohmann::json::object();
    } else {
        answer["error"] = {{"code", -32601}, {"message", "'" + method + "' wasn't found"}};
    }
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    auto arguments = nlohmann::json::array();
    std::string pageUrl;
    bool pipe = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        arguments.push_back(argument);
        if (argument == "--remote-debugging-pipe") pipe = true;
        if (argument.rfind("--app=", 0) == 0) pageUrl = argument.substr(6);
    }
    appendLine("KESTOVA_TEST_BROWSER_STARTS", {{"pid", getpid()}, {"arguments", arguments}});
    std::signal(SIGTERM, [](int) { _exit(0); });
    if (pipe && std::getenv("KESTOVA_TEST_BROWSER_DROP_PIPE")) {
        close(3);
        close(4);
        pipe = false;
    }
    if (!pipe) {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    std::string pending;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched{3, POLLIN, 0};
        if (poll(&watched, 1, 1000) <= 0) continue;
        const ssize_t got = read(3, buffer, sizeof buffer);
        if (got <= 0) return 0;  // the companion's end closed
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\0')) != std::string::npos;) {
            const auto command = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            if (command.is_discarded()) continue;
            appendLine("KESTOVA_TEST_BROWSER_COMMANDS", command);
            std::string answer = answerTo(command, pageUrl).dump();
            answer.push_back('\0');
            if (write(4, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 1;
            if (command.value("method", std::string()) == "Browser.close") return 0;
        }
    }
    return 0;
}
