#!/usr/bin/env bash
# The scene: two players hear each other through the relay, on one machine.
#
#   tools/scene/scene.sh BUILD_DIR OUT_DIR [--short] [--strict] [--windows WINDOWS_BUILD_DIR]
#                        [--network SPEC] [--cluster]
#
# With --cluster, the relay is two processes joined through a NATS server of
# the scene's own, A connected to the first and B to the second; the report
# ends with the process each player was on.
# With --windows, player A is Murmelo.dll in the Windows host stand-in under
# Wine (WINEPREFIX must name a prepared prefix, scripts/services.sh), on the
# sound server's default devices, which are A's; B stays on Linux.
#
# With --network delay=MS,jitter=MS,loss=PCT[,link=a|b][,loss_by=nft] (root),
# the relay and each player run in a network namespace of their own, with
# that delay, jitter and loss on player A's link (or B's), as
# scripts/netlab.sh builds it; the sound server and the display are reached
# through their sockets in the file system. The namespaces go at the end.
#
# Needs a sound server with the virtual devices of scripts/services.sh
# (PULSE_SERVER and friends exported). Starts on loopback the reference relay
# (plain WebSocket) and two host stand-ins with Murmelo.so, player A (micA,
# spkA) and player B (micB, spkB), each with its own data folder; plays speech
# into B's microphone for the whole run and records A's speakers and B's
# microphone feed. With a display (DISPLAY), A on Linux runs in a window and
# photographs its view in each of B's states. Then tools/scene/scene.py writes
# the report. Every process it starts runs in its own process group and is
# stopped on exit, Ctrl-C too.
set -euo pipefail
set -m # each background job leads its own process group
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/services.sh" # services_relay_port, services_stop_groups
build=$(cd "$1" && pwd)
out=$2
shift 2
short="" strict="" windows="" network="" cluster=""
while [ $# -gt 0 ]; do
  case $1 in
    --short) short=--short ;;
    --strict) strict=--strict ;;
    --windows) windows=$(cd "$2" && pwd); shift ;;
    --network) network=$2; shift ;;
    --cluster) cluster=1 ;;
    *) echo "scene: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
# 77 tells ctest that the test was skipped.
[ -n "${PULSE_SERVER:-}" ] || { echo "scene: no sound server (source scripts/services.sh and start one)" >&2; exit 77; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/a" "$out/b" "$out/report.txt" # the panel log appends
py=/usr/bin/python3 # Debian's numpy is installed for this interpreter

# Audio to and from the server in POSIX shared memory (memfd stays off, see
# services.sh): over the socket alone, the players' 10 ms playback periods
# come late on a loaded machine and A's speakers get gaps of 5 to 30 ms.
{
  grep -vE '^(enable-shm|enable-memfd) *=' "${PULSE_CLIENTCONFIG:-/dev/null}" || true
  printf 'enable-shm = yes\nenable-memfd = no\n'
} >"$out/client.conf"
export PULSE_CLIENTCONFIG=$out/client.conf

groups=()
stop_all() {
  services_stop_groups "${groups[@]}"
  groups=()
  services_stop_network
}
trap stop_all EXIT
trap 'echo "scene: interrupted" >&2; exit 130' INT TERM

rm -f "$out"/a-view-*.png "$out/nameplate-icons.png"
shots="" icons=""
[ -n "${DISPLAY:-}" ] && [ -z "$windows" ] && shots=--shots
[ -n "$windows" ] && icons=--no-icons
seconds=$("$py" "$here/scene.py" plan "$out" $short $shots $icons)
echo "scene: $seconds s of scene; files in $out"

# Speech for B: espeak-ng at 22 050 Hz, resampled to the devices' 48 kHz.
espeak-ng -v en-gb -s 150 -w "$out/speech-22k.wav" -f "$here/speech.txt"
sox -q "$out/speech-22k.wav" -r 48000 -c 1 -b 16 "$out/speech.wav"

# The network, when asked for, lives a minute longer than the scene can.
if [ -n "$network" ]; then
  services_start_network "$network" $(( ${seconds%.*} + 90 ))
fi

# The relay on a free port of the loopback address, or of the relay's
# namespace; with --cluster two, joined through a NATS server on another free
# port of the relay's own loopback.
relays=() relay_flags=() ports=()
if [ -n "$cluster" ]; then
  rm -f "$out/nats.log"
  nats=$(command -v nats-server || echo /usr/sbin/nats-server)
  $(services_in_prefix relay) "$nats" -a 127.0.0.1 -p -1 -l "$out/nats.log" &
  groups+=("$!")
  for _ in $(seq 100); do
    nats_port=$(sed -nE 's/.*Listening for client connections on 127\.0\.0\.1:([0-9]+).*/\1/p' \
      "$out/nats.log" 2>/dev/null || true)
    [ -n "$nats_port" ] && break
    sleep 0.05
  done
  [ -n "${nats_port:-}" ] || { echo "scene: nats-server did not start" >&2; exit 1; }
  relay_flags=(--nats "nats://127.0.0.1:$nats_port")
fi
names=("")
[ -n "$cluster" ] && names=(1 2)
for n in "${names[@]}"; do
  log=$out/relay${n:+-$n}.log
  $(services_in_prefix relay) "$build/tools/relay_server/murmelo_relay" \
    --listen "$SERVICES_RELAY_HOST" --port 0 "${relay_flags[@]}" >"$log" 2>&1 &
  relays+=("$!")
  groups+=("$!")
done
for n in "${names[@]}"; do
  log=$out/relay${n:+-$n}.log
  port=$(services_relay_port "$log" "$SERVICES_RELAY_HOST")
  [ -n "$port" ] || { echo "scene: the relay did not start:" >&2; cat "$log" >&2; exit 1; }
  ports+=("$port")
done
# The relay table's second entry, "server": 1; under --cluster each player
# gets its own process's.
export MURMELO_RELAY=ws://$SERVICES_RELAY_HOST:${ports[0]}
relay_of() {
  [ -n "$cluster" ] && [ "$1" = b ] && echo "ws://$SERVICES_RELAY_HOST:${ports[1]}" || echo "$MURMELO_RELAY"
}

for who in a b; do
  mic=mic${who^^} spk=spk${who^^}
  # Under Wine, A's devices are the sound server's defaults (micA, spkA), as
  # WASAPI names them by ids of its own.
  [ -n "$windows" ] && [ "$who" = a ] && mic="" spk=""
  mkdir -p "$out/$who/addons/Murmelo"
  printf '{\n  "server": 1,\n  "input_device": "%s",\n  "output_device": "%s"\n}\n' "$mic" "$spk" \
    >"$out/$who/addons/Murmelo/settings.json"
done

# Recorders first, so they cover the whole run; stopped with SIGINT, which
# finishes the WAV file.
parec -d spkA.monitor --latency-msec=10 --file-format=wav --format=float32le --rate=48000 \
  --channels=2 "$out/a-speakers.wav" &
rec_a=$!
groups+=("$rec_a")
parec -d micB_in.monitor --latency-msec=10 --file-format=wav --format=float32le --rate=48000 \
  --channels=1 "$out/b-microphone-feed.wav" &
rec_b=$!
groups+=("$rec_b")
# B talks the whole time.
(while :; do paplay -d micB_in "$out/speech.wav"; done) &
groups+=("$!")
sleep 0.3

host=$build/tools/host/murmelo_host
# The players' streams (started from here on; the recorders and B's speech
# run already) ask the sound server for 40 ms of buffer, where miniaudio's
# 10 ms playback periods get 10 ms in all: on a virtual machine whose host
# steals time, a thread wakes 10 to 25 ms late many times a second, and with
# 10 ms A's speakers ran dry for a quarter of the time heard on an otherwise
# idle machine (with 40 ms: 0 to 0.5 %, and 0 to 1.7 % with every core busy
# building beside). It adds about 20 ms to the delay.
export PULSE_LATENCY_MSEC=40
limit=$(( ${seconds%.*} + 30 ))
if [ -n "$windows" ]; then
  windows_path() { local p=$1; echo "Z:${p//\//\\}"; }
  MURMELO_RELAY=$(relay_of a) \
  timeout -k 5 "$limit" $(services_in_prefix a) "$here/../../scripts/windows/wine.sh" \
    "$windows/tools/host/murmelo_host.exe" \
    --data "$(windows_path "$out/a")" --quiet --script "$(windows_path "$out/a.script")" \
    --seconds "$seconds" --panel-log "$(windows_path "$out/a/panel.txt")" --size 1000x1400 \
    "$(windows_path "$windows/src/Murmelo.dll")" &
else
  MURMELO_RELAY=$(relay_of a) \
  timeout -k 5 "$limit" $(services_in_prefix a) "$host" --data "$out/a" --quiet \
    --script "$out/a.script" --seconds "$seconds" --panel-log "$out/a/panel.txt" --size 1000x1400 --nameplate-log "$out/a/nameplates.txt" \
    ${shots:+--window} "$build/src/Murmelo.so" &
fi
host_a=$!
groups+=("$host_a")
MURMELO_RELAY=$(relay_of b) \
timeout -k 5 "$limit" $(services_in_prefix b) "$host" --data "$out/b" --quiet \
  --script "$out/b.script" --seconds "$seconds" "$build/src/Murmelo.so" &
host_b=$!
groups+=("$host_b")
status_a=0 status_b=0
wait "$host_a" || status_a=$?
wait "$host_b" || status_b=$?

stopped=$(date +%s.%N)
kill -INT "$rec_a" "$rec_b"
wait "$rec_a" "$rec_b" 2>/dev/null || true
kill -INT "${relays[@]}"
wait "${relays[@]}" 2>/dev/null || true
stop_all
# The report reads one relay log: the two processes' together.
[ -n "$cluster" ] && cat "$out/relay-1.log" "$out/relay-2.log" >"$out/relay.log"

printf '{"stopped": %s, "gains_tool": "%s", "network": "%s"}\n' "$stopped" \
  "$build/tools/spatial_gains/murmelo_spatial_gains" "$network" >"$out/run.json"
if [ "$status_a" -ne 0 ] || [ "$status_b" -ne 0 ]; then
  echo "scene: host exit status A $status_a, B $status_b; logs in $out/a/host.log and $out/b/host.log" >&2
  grep -hE '\[(CRITICAL|WARNING)\]' "$out/a/host.log" "$out/b/host.log" >&2 || true
  exit 1
fi
status=0
"$py" "$here/scene.py" report "$out" $strict || status=$?
if [ -n "$cluster" ]; then
  # Which process each player was on: the one that logged its join.
  for who in 1 2; do
    node=$(sed -nE 's/^relay: node ([0-9]+) of the cluster.*/\1/p' "$out/relay-$who.log")
    joined=$(sed -nE 's/^relay: client [0-9]+ joined room [0-9a-f]+ \([0-9]+ members\) as ("[^"]*").*/\1/p' \
      "$out/relay-$who.log" | sort -u | tr '\n' ' ')
    echo "relay process $who (node $node, port ${ports[$((who - 1))]}): joined there: ${joined:-nobody}"
  done | tee -a "$out/report.txt"
fi
exit "$status"
