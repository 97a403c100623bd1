// The microphone warning the permission flow shows, from the looks it is handed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "permissions/MicrophoneWarningState.h"

using namespace kestova;

namespace {
using W = MicrophoneWarning;
}  // namespace

// Each case feeds a fresh state a series of looks and then asks current() once with the permission
// and recording flags. Without the permission the result is none, even for a mute that was seen.
TEST(MicrophoneWarningStateTest, TheNewestLookDecidesAndSilenceCountsOnlyWhileRecording) {
    struct Case {
        const char* name;
        std::function<void(MicrophoneWarningState&)> looks;
        bool granted;
        bool recording;
        W expected;
    };
    const std::vector<Case> cases = {
        {"nothing seen", [](MicrophoneWarningState&) {}, true, true, W::none},
        {"a refresh finds it muted", [](MicrophoneWarningState& s) { s.refreshed(W::muted); }, true, false, W::muted},
        {"not granted: no warning", [](MicrophoneWarningState& s) { s.refreshed(W::muted); }, false, false, W::none},
        {"once the watch reported, a refresh's older look is ignored",
         [](MicrophoneWarningState& s) {
             // The watch's word stays in force even when it is none, so the later refresh cannot
             // bring up noMicrophone.
             s.watchReported(W::none);
             s.refreshed(W::noMicrophone);
         },
         true, false, W::none},
        {"the capture's look replaces the watch's",
         [](MicrophoneWarningState& s) {
             s.watchReported(W::muted);
             s.captureReported(W::none);
         },
         true, true, W::none},
        {"silent while recording", [](MicrophoneWarningState& s) { s.captureReported(W::silent); }, true, true,
         W::silent},
        {"silent, but nothing records", [](MicrophoneWarningState& s) { s.captureReported(W::silent); }, true, false,
         W::none},
        {"silence ends with the recording",
         [](MicrophoneWarningState& s) {
             // The recording flag handed to current() is still true in this case, so none can only
             // come from recordingEnded() having dropped the silence.
             s.captureReported(W::silent);
             s.recordingEnded();
         },
         true, true, W::none},
        {"a device warning outranks silence",
         [](MicrophoneWarningState& s) {
             // Silence and mute both hold while recording; current() can give only one, and the
             // device's comes first.
             s.captureReported(W::silent);
             s.watchReported(W::muted);
         },
         true, true, W::muted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicrophoneWarningState state;
        c.looks(state);
        EXPECT_EQ(state.current(c.granted, c.recording), c.expected);
    }
}

// takeChange() compares the present warning with the last one it gave out, so a repeat yields
// nullopt. Going back to none is a change too and yields none, not nullopt.
TEST(MicrophoneWarningStateTest, AChangeIsTakenOnce) {
    MicrophoneWarningState state;
    EXPECT_EQ(state.takeChange(true, false), std::nullopt) << "none is what shows at first";
    state.refreshed(W::muted);
    EXPECT_EQ(state.takeChange(true, false), W::muted);
    EXPECT_EQ(state.takeChange(true, false), std::nullopt);
    EXPECT_EQ(state.takeChange(false, false), W::none) << "the permission gone takes the warning with it";
}
