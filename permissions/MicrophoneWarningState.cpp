/*
 * Settles one microphone warning from two facts: the latest look at the device and the capture's
 * finding of silence. The reporting methods overwrite those facts, current() ranks them, and
 * takeChange() compares the result with the one handed out before, so repeated looks yield
 * nothing.
 */
#include "permissions/MicrophoneWarningState.h"

namespace kestova {

void MicrophoneWarningState::refreshed(MicrophoneWarning deviceWarning) {
    if (!watchReported_) deviceWarning_ = deviceWarning;
}

void MicrophoneWarningState::watchReported(MicrophoneWarning deviceWarning) {
    watchReported_ = true;
    deviceWarning_ = deviceWarning;
}

void MicrophoneWarningState::captureReported(MicrophoneWarning warning) {
    silent_ = warning == MicrophoneWarning::silent;
    // Clearing matters: a stale muted kept here would outrank the silence in current().
    deviceWarning_ = silent_ ? MicrophoneWarning::none : warning;
}

void MicrophoneWarningState::recordingEnded() { silent_ = false; }

MicrophoneWarning MicrophoneWarningState::current(bool microphoneGranted, bool isRecording) const {
    if (!microphoneGranted) return MicrophoneWarning::none;
    if (deviceWarning_ != MicrophoneWarning::none) return deviceWarning_;
    return silent_ && isRecording ? MicrophoneWarning::silent : MicrophoneWarning::none;
}

std::optional<MicrophoneWarning> MicrophoneWarningState::takeChange(bool microphoneGranted, bool isRecording) {
    const auto warning = current(microphoneGranted, isRecording);
    if (warning == shown_) return std::nullopt;
    shown_ = warning;
    return warning;
}

}  // namespace kestova
