#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testsupport/TemporaryDirectory.h"

namespace kestova::testing {

// Points HOME and the XDG directories (data, config, cache, runtime, state)
// at a fresh temporary tree for as long as it lives, and puts the previous
// values back afterwards. Every test process starts inside one (see
// TestMain.cpp); a test that needs a clean home of its own makes another.
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const std::filesystem::path& home() const { return directory_.path(); }
    std::filesystem::path dataHome() const { return home() / ".local/share"; }
    std::filesystem::path configHome() const { return home() / ".config"; }
    std::filesystem::path runtimeDir() const { return home() / "run"; }

private:
    TemporaryDirectory directory_;
    std::map<std::string, std::optional<std::string>> previous_;
};

// Sets one environment variable for a scope (absent value: unset).
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, std::optional<std::string> value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace kestova::testing
