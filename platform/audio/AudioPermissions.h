#pragma once

#include <string>

namespace kestova {

class AudioPlatform;

// A plain Linux desktop has no permission gate in front of audio: the audio
// server itself either lets the client record or refuses it.
enum class MicrophonePermission { undetermined, granted, denied };

// Granted when a record stream on the default source can be opened, denied
// when the server refuses access, undetermined for any other failure (no
// server, no source).
MicrophonePermission microphonePermission(AudioPlatform& platform);
MicrophonePermission microphonePermission();

// The same three answers for system audio, from a record stream on the
// default sink's monitor: granted when it opens, denied when the server
// refuses access, undetermined for any other failure (no server, no sink).
// Unlike the tap probe below it tells "no server" apart from "allowed".
enum class SystemAudioPermission { undetermined, granted, denied };
SystemAudioPermission systemAudioPermission(AudioPlatform& platform);
SystemAudioPermission systemAudioPermission();

// Whether system audio may be captured right now: a record stream on the
// default sink's monitor can be created. Only a refusal of access answers
// false; any other failure is not a permission problem and answers true.
// Runs on the caller's thread, delivers no audio and logs nothing.
bool probeSystemAudioTap(AudioPlatform& platform);
bool probeSystemAudioTap();

}  // namespace kestova
