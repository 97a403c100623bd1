/*
 * Opens a sound settings tool by trying a fixed list of programs in order. Both public calls pass
 * their pane's list to open(), which looks programs up on PATH and hands the path it finds to
 * spawn_. The first successful start ends the search. The spawn function can be replaced through
 * the constructor, while the PATH lookup cannot.
 */
#include "permissions/SystemSettingsOpener.h"

#include "core/Log.h"
#include "platform/DetachedProcess.h"

namespace kestova {

std::vector<SystemSettingsOpener::Candidate> SystemSettingsOpener::microphoneCandidates() {
    // pavucontrol's fourth tab lists the input devices.
    return {{"pavucontrol", {"--tab=4"}},
            {"gnome-control-center", {"sound"}},
            {"systemsettings", {"kcm_pulseaudio"}}};
}

std::vector<SystemSettingsOpener::Candidate> SystemSettingsOpener::systemAudioCandidates() {
    // pavucontrol's second tab lists the recording streams and their sources.
    return {{"pavucontrol", {"--tab=2"}},
            {"gnome-control-center", {"sound"}},
            {"systemsettings", {"kcm_pulseaudio"}}};
}

// An empty function selects the detached start, so spawn_ is callable whenever open() runs.
SystemSettingsOpener::SystemSettingsOpener(Spawn spawn) : spawn_(std::move(spawn)) {
    if (!spawn_) {
        spawn_ = [](const std::filesystem::path& program,
                    const std::vector<std::string>& arguments) -> Expected<Done, std::string> {
            auto pid = DetachedProcess::spawn(program, arguments);
            if (!pid) return Unexpected{pid.error()};
            return Done{};
        };
    }
}

void SystemSettingsOpener::openMicrophoneSettings() {
    open(microphoneCandidates());
}

void SystemSettingsOpener::openSystemAudioSettings() {
    open(systemAudioCandidates());
}

void SystemSettingsOpener::open(const std::vector<Candidate>& candidates) {
    bool foundAny = false;
    for (const auto& candidate : candidates) {
        auto program = DetachedProcess::findOnPath(candidate.program);
        if (!program) continue;
        // Set before the start is tried: a tool that is found but fails logs its own error, and
        // the final line stays reserved for an empty search.
        foundAny = true;
        auto started = spawn_(*program, candidate.arguments);
        if (started) return;
        logLine("MacCompanionMenuBarApp: could not open sound settings with " + candidate.program + ": " +
                started.error());
    }
    if (!foundAny) logLine("MacCompanionMenuBarApp: no sound settings found (pavucontrol, gnome-control-center or systemsettings)");
}

}  // namespace kestova
