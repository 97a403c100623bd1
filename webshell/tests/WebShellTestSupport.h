#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/TemporaryDirectory.h"
#include "webshell/WebShellAlertPresenting.h"

namespace kestova::testing {

// Collects the alerts the launcher shows.
class RecordingAlerts final : public WebShellAlertPresenting {
public:
    void presentWebShellAlert(const std::string& title, const std::string& message) override {
        alerts.emplace_back(title, message);
    }
    std::vector<std::pair<std::string, std::string>> alerts;
};

// A temporary companion bundle with shells made from the recording stub, and
// the directory where started stubs leave their records.
class WebShellSandbox {
public:
    WebShellSandbox() {
        std::filesystem::create_directories(records());
        ::setenv("KESTOVA_TEST_SHELL_RECORDS", records().c_str(), 1);
    }
    ~WebShellSandbox() { ::unsetenv("KESTOVA_TEST_SHELL_RECORDS"); }

    const std::filesystem::path& root() const { return directory_.path(); }
    std::filesystem::path bundle() const { return root() / "bundle"; }
    std::filesystem::path records() const { return root() / "records"; }
    std::filesystem::path shellBundle() const { return bundle() / "Resources/Kestova.app"; }

    void writeInfo(const nlohmann::json& info) const { writeFile(bundle() / "Info.json", info.dump()); }

    // A copy of the stub at path (an executable of its own, as far as /proc is
    // concerned), with the given permission bits.
    static void installStub(const std::filesystem::path& path,
                            std::filesystem::perms permissions = std::filesystem::perms::owner_all) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(KESTOVA_TEST_SHELL, path, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path, permissions);
    }

    // Resources/Kestova.app with Info.json naming executableName, and the stub
    // under that name.
    void embedShell(const std::string& executableName = "kestova-web-shell",
                    std::filesystem::perms permissions = std::filesystem::perms::owner_all) const {
        writeFile(shellBundle() / "Info.json", nlohmann::json{{"CFBundleExecutable", executableName}}.dump());
        installStub(shellBundle() / executableName, permissions);
    }

    // The record a started stub wrote, waiting for it up to 10 seconds.
    std::optional<nlohmann::json> record(pid_t pid) const {
        const auto path = records() / (std::to_string(pid) + ".json");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(path)) return nlohmann::json::parse(readFile(path));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    TemporaryDirectory directory_{"kestova-webshell"};
};

// Sets an environment variable for the scope, then puts the old value back.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        set(value);
    }
    ~ScopedEnvironmentVariable() { set(previous_); }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace kestova::testing
