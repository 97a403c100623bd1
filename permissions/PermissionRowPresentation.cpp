/*
 * Maps permission state to plain display values that the widgets copy, so no widget decides a text
 * or a color. A row takes one of three paths: granted with a microphone warning, plainly granted,
 * or not granted. Each path starts from the struct's defaults and overrides what differs.
 */
#include "permissions/PermissionRowPresentation.h"

namespace kestova {

const char* permissionTitle(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "Microphone";
        case PermissionKind::systemAudio: return "System Audio";
        case PermissionKind::secureConnection: return "Secure Connection";
    }
    // Reached only for a value outside the three enumerators; callers then get an empty string,
    // not null.
    return "";
}

namespace {

// An empty second part gives the permission's title alone, so no dangling colon is read out.
std::string accessibleButtonName(PermissionKind kind, const std::string& what) {
    return what.empty() ? std::string(permissionTitle(kind)) : std::string(permissionTitle(kind)) + ": " + what;
}

}  // namespace

PermissionRowPresentation presentPermissionRow(const PermissionRowState& row) {
    PermissionRowPresentation presentation;
    presentation.text = row.description;
    // Must come before the plain granted check, which would also match and hide the warning. The
    // button stays wide, enabled and clickable through the struct's defaults.
    if (row.isGranted && row.warning != MicrophoneWarning::none) {
        presentation.text = presentMicrophoneWarning(row.warning).advice;
        presentation.textColor = PaletteColor::softWhite;
        presentation.buttonTitle = row.buttonTitle.value_or("");
        presentation.buttonTitleColor = PaletteColor::ink;
        presentation.buttonBackground = PaletteColor::lavender;
        return presentation;
    }
    if (row.isGranted) {
        presentation.accessibleName = accessibleButtonName(row.kind, "Granted");
        presentation.textColor = PaletteColor::lavender07;
        presentation.showsGrantedMark = true;
        presentation.buttonBackground.reset();
        presentation.buttonWidth = PermissionRowPresentation::grantedMarkWidth;
        presentation.buttonEnabled = true;
        presentation.allowsAction = false;
        return presentation;
    }
    presentation.textColor = PaletteColor::softWhite;
    presentation.buttonTitle = row.buttonTitle.value_or("");
    // Reads the title set just above, so the order matters; an absent title leaves just the
    // permission's name.
    presentation.accessibleName = accessibleButtonName(row.kind, presentation.buttonTitle);
    presentation.buttonWidth = PermissionRowPresentation::wideButtonWidth;
    if (row.actionKind == PermissionActionKind::disabled) {
        presentation.buttonTitleColor = PaletteColor::paleWhite;
        presentation.buttonBackground = PaletteColor::lavender055;
        presentation.buttonEnabled = false;
        presentation.allowsAction = false;
    } else {
        presentation.buttonTitleColor = PaletteColor::ink;
        presentation.buttonBackground = PaletteColor::lavender;
        presentation.buttonEnabled = true;
        presentation.allowsAction = true;
    }
    return presentation;
}

ContinueButtonPresentation presentContinueButton(const PermissionSnapshot& snapshot) {
    if (snapshot.allGranted()) return {true, PaletteColor::amber, PaletteColor::ink};
    return {false, PaletteColor::olive, PaletteColor::ink095};
}

}  // namespace kestova
