#pragma once

#include <array>
#include <string>

#include "ui/PaletteColor.h"

namespace kestova {

// The status window's buttons: the tray menu's commands, in the menu's order.
enum class StatusWindowCommand { about, permissions, openApp, checkForUpdates, quit };

inline constexpr std::array<StatusWindowCommand, 5> allStatusWindowCommands{
    StatusWindowCommand::about, StatusWindowCommand::permissions, StatusWindowCommand::openApp,
    StatusWindowCommand::checkForUpdates, StatusWindowCommand::quit};

// The button's title, the same as the tray menu item's.
const char* statusWindowCommandTitle(StatusWindowCommand command);

// What the status window is told: the state the tray would show.
struct StatusWindowState {
    bool permissionsReady = true;
    bool isRecording = false;
    // A warning about the recording; empty when there is none.
    std::string warningText;
    // Whether the user has closed the window once in this run.
    bool hasBeenClosed = false;

    bool operator==(const StatusWindowState&) const = default;
};

// How the status window draws a state: plain values, so every state's texts
// and colors are decided (and tested) outside the widgets.
struct StatusWindowPresentation {
    std::string stateTitle;
    PaletteColor stateTitleColor = PaletteColor::lavender;
    std::string stateDetail;
    // Empty: the warning line is blank.
    std::string warningText;
    // "Closing this window leaves Kestova running...", until the first close.
    bool showsKeepsRunningNote = true;
    // The button drawn amber: what the user most likely wants next.
    StatusWindowCommand primaryCommand = StatusWindowCommand::openApp;

    bool operator==(const StatusWindowPresentation&) const = default;
};

// Missing permissions outweigh a recording, as on the tray; a recording is
// amber; the primary button is "Permissions..." while something is missing,
// else "Open App".
StatusWindowPresentation presentStatusWindow(const StatusWindowState& state);

}  // namespace kestova
