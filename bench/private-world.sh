# Sourced by bench/flood and bench/soak: a private world for one companion run.
# Everything lives in $work (a new temporary directory): its own PulseAudio,
# HOME and XDG directories, so the real user's audio server, certificates and
# NSS databases are never touched; every process started here is stopped on
# exit. Uses the companion's fixed ports 17777/17778 and the pairing backend
# stub's 7009, all on loopback.
#
# After sourcing: start_pulse, start_companion <binary> <bundle>, start_stub;
# then $certificate names the companion's certificate (TLS mode).

work=$(mktemp -d "${TMPDIR:-/tmp}/kestova-world.XXXXXX")
pids=()
succeeded=false
started_at=$(date +%s)

say() { printf '[%4ds] %s\n' "$(( $(date +%s) - started_at ))" "$*" >&2; }
die() { say "error: $*"; exit 1; }

cleanup() {
  trap - INT TERM EXIT
  local index
  for (( index=${#pids[@]}-1; index>=0; index-- )); do kill "${pids[index]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if $succeeded; then rm -rf "$work"; else say "logs kept in $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $2 seconds for text $3 in file $1.
wait_for_text() {
  local file=$1 seconds=$2 text=$3
  for _ in $(seq $(( seconds * 10 ))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A caller whose companion never listens sets world_ports="" before sourcing.
for port in ${world_ports-17777 17778 7009}; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    die "port $port is in use (another companion or test run?)"
  fi
done

# A private PulseAudio with a speaker and a microphone, each playing a tone.
# shellcheck source=testsupport/private-pulse.sh
. "$(dirname "${BASH_SOURCE[0]}")/../testsupport/private-pulse.sh"
start_pulse() {
  unset DBUS_SESSION_BUS_ADDRESS
  start_private_pulse 997 440
}

# The companion in TLS mode with a private HOME; $companion_pid, $certificate.
# Extra arguments run before it (for example: prlimit --nofile=256:256).
start_companion() {
  local binary=$1 bundle=$2
  shift 2
  c=$work/companion
  mkdir -p "$c"/{home,data,config,state,cache,runtime}
  chmod 700 "$c/runtime"
  HOME=$c/home XDG_DATA_HOME=$c/data XDG_CONFIG_HOME=$c/config XDG_STATE_HOME=$c/state \
    XDG_CACHE_HOME=$c/cache XDG_RUNTIME_DIR=$c/runtime \
    "$@" "$binary" --headless --bundle "$bundle" >"$work/companion.log" 2>&1 &
  companion_pid=$!
  pids+=("$companion_pid")
  wait_for_text "$work/companion.log" 60 "Local control server started on https://localhost:17778" ||
    die "the companion did not start; see $work/companion.log"
  certificate=$c/data/Kestova/kestova-local-cert/kestova-local.crt.pem
  [ -f "$certificate" ] || die "no certificate in $c/data/Kestova/kestova-local-cert"
}

# The pairing backend stub on 127.0.0.1:7009.
start_stub() {
  node tools/demo-servers.mjs >"$work/stand-ins.log" 2>&1 &
  pids+=($!)
  wait_for_text "$work/stand-ins.log" 15 "pairing backend stub on" || die "the pairing backend stub did not start"
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
descriptors() { ls "/proc/$1/fd" | wc -l; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
