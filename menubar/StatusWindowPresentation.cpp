/*
 * Turns the window's state into the texts, colors and primary button it draws, as a pure function
 * of its input, so equal states give equal presentations.
 */
#include "menubar/StatusWindowPresentation.h"

namespace kestova {

const char* statusWindowCommandTitle(StatusWindowCommand command) {
    switch (command) {
        case StatusWindowCommand::about: return "About Kestova";
        case StatusWindowCommand::permissions: return "Permissions...";
        case StatusWindowCommand::openApp: return "Open App";
        case StatusWindowCommand::checkForUpdates: return "Check for Updates";
        case StatusWindowCommand::quit: return "Quit Kestova";
    }
    // Reached only by a value outside the enum. Without a default case above, compilers can warn
    // when a new command has no title.
    return "";
}

StatusWindowPresentation presentStatusWindow(const StatusWindowState& state) {
    StatusWindowPresentation presentation;
    // Tested first, so with permissionsReady false and isRecording true the title is "Permissions
    // required", not "Recording".
    if (!state.permissionsReady) {
        presentation.stateTitle = "Permissions required";
        presentation.stateTitleColor = PaletteColor::lavender;
        presentation.stateDetail =
            "Kestova cannot record until every permission is granted. Choose Permissions... to grant them.";
        presentation.primaryCommand = StatusWindowCommand::permissions;
    } else if (state.isRecording) {
        presentation.stateTitle = "Recording";
        presentation.stateTitleColor = PaletteColor::amber;
        presentation.stateDetail = "Kestova is recording your microphone and your computer's sound for the web app.";
        presentation.primaryCommand = StatusWindowCommand::openApp;
    } else {
        presentation.stateTitle = "Ready";
        presentation.stateTitleColor = PaletteColor::lavender;
        presentation.stateDetail = "Kestova is running. It records when you start a session in the web app.";
        presentation.primaryCommand = StatusWindowCommand::openApp;
    }
    // Carried over in each of the three states, so a warning can stand under "Recording" as well
    // as under "Ready"; it changes neither the title nor the primary button.
    presentation.warningText = state.warningText;
    presentation.showsKeepsRunningNote = !state.hasBeenClosed;
    return presentation;
}

}  // namespace kestova
