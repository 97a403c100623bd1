# shellcheck shell=bash
# Sourced by the package checks and the benchmarks: a private PulseAudio in
# $work/pulse with a speaker (kestova_speaker) and a microphone
# (kestova_microphone), each playing a tone, made the defaults.
#   start_private_pulse <speaker Hz> <microphone Hz>
# Needs: work, pids (the daemon is added to it), die. Exports PULSE_SERVER and
# its runtime paths, so what runs after it uses this server.
start_private_pulse() {
  local speaker_hz=$1 microphone_hz=$2
  mkdir -p "$work/pulse" "$work/pulse-home"
  chmod 700 "$work/pulse"
  export PULSE_SERVER="unix:$work/pulse/native" PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse"
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$work/pulse-home" XDG_CONFIG_HOME="$work/pulse-home" XDG_RUNTIME_DIR="$work/pulse" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no --realtime=no \
    --high-priority=no --log-target=file:"$work/pulseaudio.log" \
    -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
    -L "module-null-sink rate=48000 channels=2 sink_name=kestova_speaker" \
    -L "module-null-sink rate=48000 channels=2 sink_name=kestova_microphone_feed" \
    -L "module-remap-source source_name=kestova_microphone master=kestova_microphone_feed.monitor" &
  pids+=($!)
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || die "the private PulseAudio did not start; see $work/pulseaudio.log"
  pactl set-default-sink kestova_speaker
  pactl set-default-source kestova_microphone
  pactl load-module module-sine sink=kestova_speaker frequency="$speaker_hz" >/dev/null
  pactl load-module module-sine sink=kestova_microphone_feed frequency="$microphone_hz" >/dev/null
}
