#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "permissions/SystemSettingsOpening.h"

namespace kestova {

// Opens the desktop's sound settings: the first tool found on PATH among
// pavucontrol, GNOME Settings and KDE System Settings, started detached.
// Without any, one log line says so.
//
// Thread contract: main queue; starting a tool does not wait for it.
class SystemSettingsOpener final : public SystemSettingsOpening {
public:
    struct Candidate {
        std::string program;  // looked up on PATH
        std::vector<std::string> arguments;
    };
    using Spawn = std::function<Expected<Done, std::string>(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments)>;

    // The candidates for each pane, in order.
    static std::vector<Candidate> microphoneCandidates();
    static std::vector<Candidate> systemAudioCandidates();

    // spawn defaults to a detached start.
    explicit SystemSettingsOpener(Spawn spawn = {});

    void openMicrophoneSettings() override;
    void openSystemAudioSettings() override;

private:
    void open(const std::vector<Candidate>& candidates);

    Spawn spawn_;
};

}  // namespace kestova
