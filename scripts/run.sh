#!/usr/bin/env bash
# The main job: two players hear each other through the relay, on this
# machine. Builds the module, starts a private sound server with virtual
# devices, the reference relay on loopback and two host stand-ins (players A
# and B, each with Murmelo.so and its own data folder), plays the scene of
# tools/scene/scene.py (B talks while walking around A, changes map and back,
# stops talking, mutes, deafens) and prints a report of what A heard and of
# the icon on B's nameplate in A's game. A runs in a window on a private
# display and photographs its view in each of B's states; the report names
# the pictures (nameplate-icons.png: talking, silent, muted, deafened). Exits
# non-zero when A did not hear B near, or heard B from another map or while
# silent, muted or deafened. The files go to a new folder
# /tmp/murmelo-run.XXXXXX (named in the report).
#
# With --windows, player A is Murmelo.dll in the Windows host stand-in under
# Wine (the windows preset is built too) while B stays on Linux.
#
# With --network delay=MS,jitter=MS,loss=PCT[,link=a|b] the relay and each
# player run in a network namespace of their own, with that delay, jitter
# and loss on A's link (link=b: on B's); see scripts/netlab.sh. Needs root;
# the namespaces are removed at the end, also on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=""
args=()
for arg in "$@"; do
  if [ "$arg" = --windows ]; then windows=1; else args+=("$arg"); fi
done
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
bash scripts/setup.sh ${windows:+--windows}
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
if [ -n "$windows" ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  args+=(--windows build/windows)
fi

run_dir=$(mktemp -d /tmp/murmelo-run.XXXXXX)
source scripts/services.sh
trap services_stop EXIT
trap 'exit 130' INT TERM
services_start_sound "$run_dir/pulse"
# A's window (1000 x 1400) fits on the display.
if [ -z "$windows" ] && command -v Xvfb >/dev/null; then
  services_start_display 1280x1440
fi
[ -z "$windows" ] || services_start_wine "$run_dir/wine"
bash tools/scene/scene.sh build/default "$run_dir" "${args[@]}"
