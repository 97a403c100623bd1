#pragma once

#include <optional>

#include "capture/MicrophoneWarning.h"

namespace kestova {

// Which microphone warning the permission flow shows, from the looks it is
// handed: a refresh's or the microphone watch's look at the default input,
// and the capture's (which alone tells silence). A plain value: no queue, no
// clock; the flow hands it what it learns and shows what it answers.
//
// Thread contract: none of its own; the permission flow keeps it on the main
// queue.
class MicrophoneWarningState {
public:
    // A refresh's look; ignored once the watch has reported, since an answer
    // asked before its last report may predate the change it reported.
    void refreshed(MicrophoneWarning deviceWarning);
    void watchReported(MicrophoneWarning deviceWarning);
    // The capture's look is the newest: a silent microphone is neither muted
    // nor an output's monitor.
    void captureReported(MicrophoneWarning warning);
    // Silence is judged afresh in every recording.
    void recordingEnded();

    // None unless the microphone is granted: the device warning, else
    // silence while recording.
    MicrophoneWarning current(bool microphoneGranted, bool isRecording) const;
    // The current warning when it differs from the one shown last, which it
    // then becomes.
    std::optional<MicrophoneWarning> takeChange(bool microphoneGranted, bool isRecording);

private:
    // Muted or no microphone, from whichever looked last.
    MicrophoneWarning deviceWarning_ = MicrophoneWarning::none;
    // The capture found the microphone silent during this recording.
    bool silent_ = false;
    bool watchReported_ = false;
    MicrophoneWarning shown_ = MicrophoneWarning::none;
};

}  // namespace kestova
