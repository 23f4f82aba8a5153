#!/usr/bin/env bash
# The main job, for now: builds the module and runs it in the host stand-in,
# headless, for a few seconds while the scripted player walks, changes map and
# passes a loading screen; then prints the module's log. (Audio and the relay
# join this run as they land.)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))"

run_dir=$(mktemp -d /tmp/murmelo-run.XXXXXX)
echo "=== running the module in the host stand-in (data folder $run_dir)"
status=0
build/default/tools/host/murmelo_host --data "$run_dir" --seconds "${MURMELO_RUN_SECONDS:-5}" \
  --script tools/host/scripts/default.script build/default/src/Murmelo.so || status=$?

echo "=== the module's log"
grep -F '[Murmelo]' "$run_dir/host.log" || echo "(the module logged nothing)"
if [ -f "$run_dir/addons/Murmelo/settings.json" ]; then
  echo "=== settings.json"
  cat "$run_dir/addons/Murmelo/settings.json"
fi
echo "=== host exit status $status"
exit "$status"
