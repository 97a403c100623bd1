# shellcheck shell=bash
# Sourced by the package checks: a private world for the installed companion.
# Checks that the fixed ports are free, makes the work directories, starts a
# private PulseAudio with a tone on the speaker (660 Hz) and on the
# microphone (1500 Hz), and copies the installed bundle to $work/bundle set to
# pair against the local stub, with $bundle_settings (JavaScript assignments to
# `info`) applied on top. Needs: work, installed_bundle, die; gives: pids
# (ended at exit), wait_for_text.

for port in 17777 17778 4200 7009; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then die "port $port is in use"; fi
done

mkdir -p "$work"/{pulse,pulse-home,home,data,config,state,cache,runtime}
chmod 700 "$work/runtime" "$work/pulse"
pids=()
cleanup() {
  local index
  for (( index=${#pids[@]}-1; index>=0; index-- )); do kill "${pids[index]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
wait_for_text() {
  local file=$1 seconds=$2 text=$3
  for _ in $(seq $(( seconds * 10 ))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The bundle: the installed one, pairing against the local stub.
cp -r "$installed_bundle" "$work/bundle"
node -e '
  const fs = require("fs"); const file = process.argv[1];
  const info = JSON.parse(fs.readFileSync(file, "utf8"));
  info.KestovaEnvironment = "local"; info.DesktopPairValidateAllowHttp = true;
  '"${bundle_settings:-}"'
  fs.writeFileSync(file, JSON.stringify(info, null, 2));' "$work/bundle/Info.json"

# shellcheck source=testsupport/private-pulse.sh
. testsupport/private-pulse.sh
start_private_pulse 660 1500

