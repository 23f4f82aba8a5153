#!/usr/bin/env bash
# The soak (not part of CI): players A and B talk through the reference relay
# for an hour with the host and game stand-ins and real sound, and the report
# says whether anything grew without bound or was lost beyond what the design
# drops.
#
#   bench/soak/soak.sh [--minutes N] [--build DIR] [--out DIR]
#
# Builds nothing (cmake --preset default && cmake --build --preset default
# first). Starts its own sound server with the virtual devices of
# scripts/services.sh, the relay on loopback, the monitor of soak.py between
# each player and the relay, and both hosts for N minutes (default 60). B
# holds push to talk with espeak-ng speech looped into its microphone; A uses
# voice activation and talks 15 s of every 45. Both move, change maps (B alone
# and both together), B mutes for a while, and the monitor cuts A's connection
# at a third of the run and both at two thirds. Every 15 s the monitor samples
# the resident memory of the relay and both hosts and counts the frames on the
# wire. Recordings are kept only as 1 ms levels. Everything started is stopped
# at the end, also on Ctrl-C. The files (report.txt, samples.jsonl, the logs)
# go to OUT (default a new /tmp/murmelo-soak.XXXXXX).
set -euo pipefail
set -m # each background job leads its own process group
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
minutes=60 build=$root/build/default out=""
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "soak: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ $minutes =~ ^[0-9]+$ ]] && [ "$minutes" -ge 2 ] || { echo "soak: --minutes takes 2 or more" >&2; exit 2; }
for file in src/Murmelo.so tools/host/murmelo_host tools/relay_server/murmelo_relay; do
  [ -x "$build/$file" ] || [ -f "$build/$file" ] || { echo "soak: $build/$file is missing (build first)" >&2; exit 2; }
done
[ -n "$out" ] || out=$(mktemp -d /tmp/murmelo-soak.XXXXXX)
mkdir -p "$out"
out=$(cd "$out" && pwd)
py=/usr/bin/python3 # Debian's numpy is installed for this interpreter

source "$root/scripts/services.sh"
groups=()
stop_all() {
  services_stop_groups "${groups[@]}"
  groups=()
  services_stop
}
trap stop_all EXIT
trap 'echo "soak: interrupted" >&2; exit 130' INT TERM

services_start_sound "$out/pulse"
# Audio to and from the server in POSIX shared memory, as the scene does: over
# the socket alone playback periods come late on a loaded machine.
{
  grep -vE '^(enable-shm|enable-memfd) *=' "$PULSE_CLIENTCONFIG" || true
  printf 'enable-shm = yes\nenable-memfd = no\n'
} >"$out/client.conf"
export PULSE_CLIENTCONFIG=$out/client.conf

seconds=$("$py" "$here/soak.py" plan "$out" "$minutes")
echo "soak: $minutes min; files in $out"

espeak-ng -v en-gb -s 150 -w "$out/speech-b-22k.wav" \
  "Over the ridge the caravans gather at dusk. Bring water, rope and two lanterns, and keep \
the mules away from the cliff path. Sixty seconds to the gate, then turn left at the old \
watchtower. The bridge is out, so we cross at the ford. Count the riders: seven, eight, nine."
espeak-ng -v en-us -s 165 -w "$out/speech-a-22k.wav" \
  "Copy that. I see the lanterns from here. Hold at the ford until the last rider is across, \
then follow the river north. I will wait by the mill with the spare horses."
for who in a b; do
  sox -q "$out/speech-$who-22k.wav" -r 48000 -c 1 -b 16 "$out/speech-$who.wav"
  rm -f "$out/speech-$who-22k.wav"
done

"$build/tools/relay_server/murmelo_relay" --listen 127.0.0.1 --port 0 >"$out/relay.log" 2>&1 &
relay=$!
groups+=("$relay")
port=$(services_relay_port "$out/relay.log")
[ -n "$port" ] || { echo "soak: the relay did not start:" >&2; cat "$out/relay.log" >&2; exit 1; }

"$py" "$here/soak.py" monitor "$out" "$port" >"$out/monitor.log" 2>&1 &
groups+=("$!")
for i in $(seq 100); do [ -f "$out/ports.json" ] && break; sleep 0.05; done
[ -f "$out/ports.json" ] || { echo "soak: the monitor did not start:" >&2; cat "$out/monitor.log" >&2; exit 1; }
port_of() { "$py" -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$out/ports.json" "$1"; }

for who in a b; do
  mic=mic${who^^} spk=spk${who^^}
  open_mic=false
  [ "$who" = b ] || open_mic=true
  mkdir -p "$out/$who/addons/Murmelo"
  printf '{\n  "server": 1,\n  "input_device": "%s",\n  "output_device": "%s",\n  "open_mic": %s\n}\n' \
    "$mic" "$spk" "$open_mic" >"$out/$who/addons/Murmelo/settings.json"
done

# The levels of every speaker and microphone feed, 1 ms each, for the report.
for sink in spkA:2 spkB:2 micA_in:1 micB_in:1; do
  name=${sink%:*} channels=${sink#*:}
  bash -c 'parec -d "$1.monitor" --latency-msec=10 --raw --format=float32le --rate=48000 \
    --channels="$2" | "$3" "$4" levels "$5" "$2"' _ "$name" "$channels" "$py" "$here/soak.py" \
    "$out/levels-$name.f16" &
  groups+=("$!")
done
# B talks the whole time; A 15 s of every 45.
(while :; do paplay -d micB_in "$out/speech-b.wav"; done) &
groups+=("$!")
(while :; do sleep 30; paplay -d micA_in "$out/speech-a.wav"; done) &
groups+=("$!")
sleep 0.5

host=$build/tools/host/murmelo_host
# Times are of the monotonic clock, the hosts' own: when the virtual machine
# is paused the wall clock jumps, and that clock stands still with everything
# else.
monotonic() { "$py" -c 'import time; print(time.monotonic())'; }
start=$(monotonic)
pids=()
for who in a b; do
  MURMELO_RELAY=ws://127.0.0.1:$(port_of "$who") "$host" --data "$out/$who" --quiet \
    --script "$out/$who.script" --seconds "$seconds" --panel-log "$out/$who/panel.txt" \
    --panel-every 15 --size 1000x1400 "$build/src/Murmelo.so" &
  pids+=("$!")
  groups+=("$!")
done
printf '{"start": %s, "pids": {"relay": %s, "a": %s, "b": %s}}\n' "$start" "$relay" "${pids[0]}" \
  "${pids[1]}" >"$out/pids.json"
# A host that does not end within a minute of its time is stopped.
(
  deadline=$(( $(date +%s) + seconds + 60 ))
  while kill -0 "${pids[@]}" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || { kill -TERM "${pids[@]}" 2>/dev/null; break; }
    sleep 1
  done
) &
groups+=("$!")
status_a=0 status_b=0
wait "${pids[0]}" || status_a=$?
wait "${pids[1]}" || status_b=$?
stopped=$(monotonic)

# The relay last, so that it logs each player's tally as the player leaves.
sleep 1
kill -INT "$relay"
wait "$relay" 2>/dev/null || true
printf '{"start": %s, "stopped": %s}\n' "$start" "$stopped" >"$out/run.json"
stop_all
if [ "$status_a" -ne 0 ] || [ "$status_b" -ne 0 ]; then
  echo "soak: host exit status A $status_a, B $status_b; logs in $out/a/host.log and $out/b/host.log" >&2
fi
"$py" "$here/soak.py" report "$out" || status_a=1
[ "$status_a" -eq 0 ] && [ "$status_b" -eq 0 ]
