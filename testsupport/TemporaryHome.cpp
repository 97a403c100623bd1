/*
 * Redirects environment variables for a scope and restores them afterwards. Both classes save the
 * old value through currentValue() before assign() overwrites it, and their destructors hand it
 * back to assign(). The environment belongs to the whole process, so nested scopes must end in
 * reverse order.
 */
#include "testsupport/TemporaryHome.h"

#include <cstdlib>
#include <sys/stat.h>

namespace kestova::testing {

namespace {

// Tells an unset variable (nullopt) from one set to an empty string, so that restoring brings back
// the right state.
std::optional<std::string> currentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void assign(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

}  // namespace

TemporaryHome::TemporaryHome() : directory_("kestova-home") {
    const std::map<std::string, std::filesystem::path> variables = {
        {"HOME", home()},
        {"XDG_DATA_HOME", dataHome()},
        {"XDG_CONFIG_HOME", configHome()},
        {"XDG_CACHE_HOME", home() / ".cache"},
        {"XDG_STATE_HOME", home() / ".local/state"},
        {"XDG_RUNTIME_DIR", runtimeDir()},
    };
    for (const auto& [name, path] : variables) {
        std::filesystem::create_directories(path);
        previous_[name] = currentValue(name);
        assign(name, path.string());
    }
    chmod(runtimeDir().c_str(), 0700);
}

// The variables are restored before directory_, a member, is destroyed and deletes the tree.
TemporaryHome::~TemporaryHome() {
    for (const auto& [name, value] : previous_) assign(name, value);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(currentValue(name_)) {
    assign(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    assign(name_, previous_);
}

}  // namespace kestova::testing
