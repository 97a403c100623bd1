#include <gtest/gtest.h>

#include "permissions/PermissionRowPresentation.h"

using namespace kestova;

namespace {

// Kind and sentence stay fixed, so the cases differ only in title, action and granted flag. The
// sentence must match the text constant in the first test, which expects it back unchanged.
PermissionRowState row(std::optional<std::string> buttonTitle, PermissionActionKind action, bool granted) {
    return {PermissionKind::systemAudio, "Allow Kestova to capture your session audio through your system",
            std::move(buttonTitle), action, granted};
}

}  // namespace

TEST(PermissionRowPresentationTest, EachRowStateHasItsTextsColorsAndButton) {
    using P = PermissionRowPresentation;
    struct Case {
        const char* name;
        PermissionRowState row;
        P expected;
        std::string accessibleName;
    };
    const std::string text = "Allow Kestova to capture your session audio through your system";
    const Case cases[] = {
        {"granted: dimmed text, the mark, enabled but silent",
         row(std::nullopt, PermissionActionKind::none, true),
         {text, PaletteColor::lavender07, "", true, std::nullopt, PaletteColor::ink, true, false, 34}, "System Audio: Granted"},
        {"granted with a stray title still shows only the mark",
         row("Open Settings", PermissionActionKind::openSettings, true),
         {text, PaletteColor::lavender07, "", true, std::nullopt, PaletteColor::ink, true, false, 34}, "System Audio: Granted"},
        {"request",
         row("Enable System Audio", PermissionActionKind::request, false),
         {text, PaletteColor::softWhite, "Enable System Audio", false, PaletteColor::lavender, PaletteColor::ink, true,
          true, 204}, "System Audio: Enable System Audio"},
        {"open settings",
         row("Open Settings", PermissionActionKind::openSettings, false),
         {text, PaletteColor::softWhite, "Open Settings", false, PaletteColor::lavender, PaletteColor::ink, true, true,
          204}, "System Audio: Open Settings"},
        {"secure prompt",
         row("Enable Secure Connection", PermissionActionKind::securePrompt, false),
         {text, PaletteColor::softWhite, "Enable Secure Connection", false, PaletteColor::lavender, PaletteColor::ink,
          true, true, 204}, "System Audio: Enable Secure Connection"},
        {"work in progress: disabled, faded, silent",
         row("Resolving Permissions...", PermissionActionKind::disabled, false),
         {text, PaletteColor::softWhite, "Resolving Permissions...", false, PaletteColor::lavender055,
          PaletteColor::paleWhite, false, false, 204}, "System Audio: Resolving Permissions..."},
        {"not granted without a title: an empty title, still pressable",
         row(std::nullopt, PermissionActionKind::request, false),
         {text, PaletteColor::softWhite, "", false, PaletteColor::lavender, PaletteColor::ink, true, true, 204}, "System Audio"},
        {"not granted, no title, no action: the button stays pressable",
         row(std::nullopt, PermissionActionKind::none, false),
         {text, PaletteColor::softWhite, "", false, PaletteColor::lavender, PaletteColor::ink, true, true, 204}, "System Audio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        P expected = c.expected;
        expected.accessibleName = c.accessibleName;
        EXPECT_EQ(presentPermissionRow(c.row), expected);
    }
}

TEST(PermissionRowPresentationTest, AGrantedMicrophoneWithAWarningSaysWhatIsWrongAndOffersTheSettings) {
    using P = PermissionRowPresentation;
    struct Case {
        MicrophoneWarning warning;
        std::string text;
    };
    const Case cases[] = {
        {MicrophoneWarning::muted,
         "Your microphone is muted. Unmute it in your sound settings."},
        {MicrophoneWarning::noMicrophone,
         "No microphone found. Connect one or choose it in your sound settings."},
        {MicrophoneWarning::silent,
         "Your microphone records only silence. Check it in your sound settings."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.warning)));
        PermissionRowState granted{PermissionKind::microphone, "Allow Kestova to capture your voice through your microphone",
                                   "Open Settings", PermissionActionKind::openSettings, true};
        granted.warning = c.warning;
        EXPECT_EQ(presentPermissionRow(granted),
                  (P{c.text, PaletteColor::softWhite, "Open Settings", false, PaletteColor::lavender, PaletteColor::ink,
                     true, true, 204}));
    }
}

TEST(PermissionRowPresentationTest, ContinueIsEnabledExactlyWhenEveryRowIsGranted) {
    const auto granted = row(std::nullopt, PermissionActionKind::none, true);
    const auto missing = row("Enable System Audio", PermissionActionKind::request, false);
    const ContinueButtonPresentation enabled{true, PaletteColor::amber, PaletteColor::ink};
    // A single missing row is enough for this look; the number of granted rows makes no
    // difference.
    const ContinueButtonPresentation disabled{false, PaletteColor::olive, PaletteColor::ink095};
    struct Case {
        const char* name;
        PermissionSnapshot snapshot;
        ContinueButtonPresentation expected;
    };
    const Case cases[] = {
        {"all three granted", {{granted, granted, granted}}, enabled},
        {"one missing", {{granted, missing, granted}}, disabled},
        {"none granted", {{missing, missing, missing}}, disabled},
        {"empty snapshot counts as all granted", {}, enabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(presentContinueButton(c.snapshot), c.expected);
    }
}

TEST(PermissionRowPresentationTest, EveryButtonIsNamedForItsPermission) {
    const std::pair<PermissionKind, const char*> cases[] = {
        {PermissionKind::microphone, "Microphone: Granted"},
        {PermissionKind::systemAudio, "System Audio: Granted"},
        {PermissionKind::secureConnection, "Secure Connection: Granted"},
    };
    for (const auto& [kind, name] : cases) {
        EXPECT_EQ(presentPermissionRow({kind, "text", std::nullopt, PermissionActionKind::none, true}).accessibleName, name);
    }
    EXPECT_EQ(presentPermissionRow({PermissionKind::microphone, "text", "Open Settings",
                                    PermissionActionKind::openSettings, false})
                  .accessibleName,
              "Microphone: Open Settings");
}
