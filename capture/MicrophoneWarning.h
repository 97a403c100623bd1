#pragma once

#include <string_view>

namespace kestova {

// Why the therapist's voice may be missing from a recording although capture
// runs: the default microphone is muted at the audio server, the default
// input is the monitor of an output (there is no microphone), or the
// microphone has delivered nothing but digital zeros for a while during a
// recording. The stream carries on either way; the shell only tells the user.
enum class MicrophoneWarning { none, muted, noMicrophone, silent };

// The warning a capture shows, strongest first: without a microphone, muting
// or silence say nothing more.
constexpr MicrophoneWarning microphoneWarningFor(bool sourceIsMonitor, bool sourceMuted, bool silent) {
    if (sourceIsMonitor) return MicrophoneWarning::noMicrophone;
    if (sourceMuted) return MicrophoneWarning::muted;
    if (silent) return MicrophoneWarning::silent;
    return MicrophoneWarning::none;
}

// "none", "muted", "noMicrophone", "silent": for the log.
constexpr std::string_view toString(MicrophoneWarning warning) {
    switch (warning) {
        case MicrophoneWarning::none: return "none";
        case MicrophoneWarning::muted: return "muted";
        case MicrophoneWarning::noMicrophone: return "noMicrophone";
        case MicrophoneWarning::silent: return "silent";
    }
    return "none";
}

// The texts a warning is shown with; all empty for none.
struct MicrophoneWarningTexts {
    // What is wrong, in a few words, after the tray's state ("Kestova:
    // Recording — microphone muted").
    std::string_view shortText;
    // The notification's title.
    std::string_view title;
    // What is wrong and what to do, in the two lines of the permissions
    // window's microphone row; also the notification's body.
    std::string_view advice;
};

constexpr MicrophoneWarningTexts presentMicrophoneWarning(MicrophoneWarning warning) {
    switch (warning) {
        case MicrophoneWarning::none: break;
        case MicrophoneWarning::muted:
            return {"microphone muted", "Kestova: your microphone is muted",
                    "Your microphone is muted. Unmute it in your sound settings."};
        case MicrophoneWarning::noMicrophone:
            return {"no microphone", "Kestova: no microphone",
                    "No microphone found. Connect one or choose it in your sound settings."};
        case MicrophoneWarning::silent:
            return {"microphone silent", "Kestova: your microphone is silent",
                    "Your microphone records only silence. Check it in your sound settings."};
    }
    return {};
}

}  // namespace kestova
