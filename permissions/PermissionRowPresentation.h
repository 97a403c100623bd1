#pragma once

#include <optional>
#include <string>

#include "permissions/PermissionModel.h"
#include "ui/PaletteColor.h"

namespace kestova {

// How the permissions window draws one row: plain values, so every state's
// texts and colors are decided (and tested) outside the widgets.
struct PermissionRowPresentation {
    static constexpr int wideButtonWidth = 204;
    static constexpr int grantedMarkWidth = 34;

    std::string text;
    PaletteColor textColor = PaletteColor::softWhite;
    std::string buttonTitle;
    bool showsGrantedMark = false;
    std::optional<PaletteColor> buttonBackground;  // absent: none drawn
    PaletteColor buttonTitleColor = PaletteColor::ink;
    bool buttonEnabled = true;
    bool allowsAction = true;  // whether a click is reported
    int buttonWidth = wideButtonWidth;
    // What assistive technology calls the button: the permission it is for,
    // then its title or "Granted" ("Microphone: Granted"), so three marks
    // or three "Open Settings" can be told apart.
    std::string accessibleName;

    bool operator==(const PermissionRowPresentation&) const = default;
};

// Granted: dimmed text and the granted mark, enabled but reporting nothing;
// granted with a microphone warning: the warning's advice and an enabled
// "Open Settings" button, as a row that needs the user.
// Not granted: its button title (empty when absent) on lavender, or, while
// work is in progress ("disabled"), a disabled button on faded lavender.
PermissionRowPresentation presentPermissionRow(const PermissionRowState& row);

// The permission's short name: "Microphone", "System Audio", "Secure Connection".
const char* permissionTitle(PermissionKind kind);

struct ContinueButtonPresentation {
    bool enabled = false;
    PaletteColor background = PaletteColor::olive;
    PaletteColor titleColor = PaletteColor::ink095;

    bool operator==(const ContinueButtonPresentation&) const = default;
};

// Continue is enabled exactly when every row is granted (an empty snapshot
// counts as all granted).
ContinueButtonPresentation presentContinueButton(const PermissionSnapshot& snapshot);

}  // namespace kestova
