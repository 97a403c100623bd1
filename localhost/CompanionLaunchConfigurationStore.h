#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/Expected.h"
#include "localhost/CompanionLaunchConfiguration.h"
#include "platform/Bundle.h"

namespace kestova {

// Resolves the launch configuration from the bundle: the information
// dictionary when it holds any launch key, else the bundled JSON file, else
// the defaults.
class CompanionLaunchConfigurationStore {
public:
    const std::string allowInsecureInfoKey = "CompanionAllowInsecureLocalWs";
    const std::string enableAudioDumpInfoKey = "CompanionEnableAudioDump";
    const std::string sessionInputVolumeMinimumPercentInfoKey = "CompanionSessionInputVolumeMinimumPercent";

    explicit CompanionLaunchConfigurationStore(const Bundle& bundle) : bundle_(bundle) {}

    // A Boolean, or one of yes/true/1/no/false/0 as a string (trimmed, any
    // letter case); anything else is absent.
    std::optional<bool> infoPlistBool(const std::string& key) const;
    // An integer or real (truncated), or a base-10 string; clamped to 0...100.
    std::optional<int> infoPlistPercent(const std::string& key) const;
    std::optional<std::filesystem::path> configurationFilePath() const;

    Expected<CompanionLaunchConfiguration, CompanionLaunchConfigurationError> load() const;

    // Whether the local servers run without TLS; never fails (a broken file
    // counts as false, with a log line).
    static bool isInsecureLocalWsEnabled(const Bundle& bundle);

    // The boolean rule on any dictionary value (also used for the backend's
    // allow-http key).
    static std::optional<bool> booleanValue(const std::optional<nlohmann::json>& value);
    static std::optional<int> percentValue(const std::optional<nlohmann::json>& value);

private:
    Expected<CompanionLaunchConfiguration, CompanionLaunchConfigurationError> loadFile(
        const std::filesystem::path& path) const;

    const Bundle& bundle_;
};

}  // namespace kestova
