#!/usr/bin/env bash
# Runs the planted races under the project's ThreadSanitizer suppressions and
# fails unless each one is reported, with our own functions in the report.
#   planted-races.sh <tsan_planted_races> <suppressions file> <source dir>
set -euo pipefail
binary=$1 suppressions=$2 source_dir=$3

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
die() { echo "FAIL: $*" >&2; exit 1; }

# Never the user's files or audio server.
mkdir -p "$work"/{home,config,runtime}
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# shellcheck source=testsupport/private-pulse.sh
. "$source_dir/testsupport/private-pulse.sh"
start_private_pulse 660 1500

failures=0
# expect_race <mode> <text>...: the mode ends with ThreadSanitizer's exit code
# and its report holds a data race and every text.
expect_race() {
  local mode=$1; shift
  local log="$work/$mode.log" status=0
  TSAN_OPTIONS="halt_on_error=1:exitcode=66:suppressions=$suppressions" timeout 120 "$binary" "$mode" >"$log" 2>&1 ||
    status=$?
  local missing=()
  [ "$status" -eq 66 ] || missing+=("exit code 66 (got $status)")
  grep -qF "WARNING: ThreadSanitizer: data race" "$log" || missing+=("a data race report")
  for text in "$@"; do grep -qF -- "$text" "$log" || missing+=("$text"); done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "PASS: $mode: reported"
  else
    echo "FAIL: $mode: missing ${missing[*]}"
    sed 's/^/    /' "$log"
    failures=$((failures + 1))
  fi
}

expect_race qt-event-loop plantedTimerHandler plantedWorkerWrite libQt6Core.so
expect_race pulse-stream plantedStreamRead plantedMainWrite libpulse.so
[ "$failures" -eq 0 ]
