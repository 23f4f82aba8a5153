#!/usr/bin/env bash
# The mouth-to-ear delay, measured, in two parts, 3 m apart through the relay:
#   talk spurts: player B (voice activation) says one word a second, 50 times,
#     so that A's stream of B starts afresh for each word;
#   speech: B holds push to talk and talks for 40 s without a break, as in the
#     scene, so that A's stream of B plays on and the delay is read per 2 s.
# Each delay runs from B's microphone feed to A's speakers and is set against
# the parts the design fixes and the sound server's own delay in the same run.
#
#   bash bench/scene/delay.sh [BUILD_DIR] [--network SPEC] [--speech-seconds S]
#                                        (BUILD_DIR: default build/default)
#
# --network delay=MS,jitter=MS,loss=PCT[,link=a|b][,loss_by=nft] runs the
# relay and both players in network namespaces of their own, with that
# impairment on A's link, the listener's (link=b: on B's, the talker's); see
# scripts/netlab.sh (root). --speech-seconds plays the speech over and over for
# that long (default: the scene's speech twice, about 40 s).
#
# Beside the delay per 2 s window of the speech, A's module reports its play-out
# every second (MURMELO_PLAYOUT_LOG): the queue, its low-water mark, the target
# the jitter asks for, and the time it ran dry; the report gives them per
# window and draws them in delay.png. A's log line at unload gives how long the
# playback callback waited for the speakers lock.
#
# A private sound server puts everything on one clock: a five-channel null
# sink "clock" whose channel 0 is B's microphone feed (micB_in, and micB reads
# it back), channels 1-2 are A's speakers (spkA) and channels 3-4 the output of
# sound_loop, which passes micB straight to speakers opened as the module
# opens its own: the sound server's own delay. One recording of clock.monitor
# per part holds all three.
set -euo pipefail
set -m
cd "$(dirname "$0")/../.."
root=$PWD
source "$root/scripts/services.sh" # services_relay_port, services_stop_groups
build_arg="" network="" speech_seconds=""
while [ $# -gt 0 ]; do
  case $1 in
    --network) network=$2; shift ;;
    --speech-seconds) speech_seconds=$2; shift ;;
    -*) echo "delay: unknown option $1" >&2; exit 2 ;;
    *) build_arg=$1 ;;
  esac
  shift
done
build=$(cd "${build_arg:-build/default}" && pwd)
out=$(mktemp -d /tmp/murmelo-delay.XXXXXX)
py=/usr/bin/python3
spurts=50

groups=()
pulse_up=""
stop_all() {
  services_stop_groups "${groups[@]}"
  groups=()
  services_stop_network
  [ -n "$pulse_up" ] && pulseaudio --kill >/dev/null 2>&1 || true
}
trap stop_all EXIT
trap 'exit 130' INT TERM

dir=$out/pulse
mkdir -p "$dir" && chmod 700 "$dir"
export XDG_RUNTIME_DIR=$dir PULSE_RUNTIME_PATH=$dir PULSE_STATE_PATH=$dir/state
export PULSE_SERVER=unix:$dir/native
printf 'autospawn = no\ncookie-file = %s/cookie\nenable-shm = yes\nenable-memfd = no\n' "$dir" >"$dir/client.conf"
export PULSE_CLIENTCONFIG=$dir/client.conf
cat >"$dir/script.pa" <<EOT
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$dir/native
load-module module-null-sink sink_name=clock rate=48000 channels=5 channel_map=aux0,aux1,aux2,aux3,aux4 format=float32le
load-module module-remap-sink sink_name=micB_in master=clock channels=1 master_channel_map=aux0 channel_map=mono remix=no
load-module module-remap-source source_name=micB master=clock.monitor channels=1 master_channel_map=aux0 channel_map=mono remix=no
load-module module-remap-sink sink_name=spkA master=clock channels=2 master_channel_map=aux1,aux2 channel_map=front-left,front-right remix=no
load-module module-remap-sink sink_name=loop master=clock channels=2 master_channel_map=aux3,aux4 channel_map=front-left,front-right remix=no
load-module module-null-sink sink_name=spkB rate=48000 channels=2 format=float32le
load-module module-null-sink sink_name=micA_in rate=48000 channels=1 format=float32le
load-module module-remap-source source_name=micA master=micA_in.monitor
EOT
pulseaudio -n -F "$dir/script.pa" --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes \
  --log-target=file:"$dir/pulse.log" >/dev/null 2>&1 || true
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { echo "delay: the sound server did not start" >&2; exit 1; }
pulse_up=1
for sink in clock spkB micA_in; do
  parec -d "$sink.monitor" --latency-msec=10 --raw >/dev/null 2>&1 &
  groups+=("$!")
done
sleep 2.2

# One word, then silence, to a second; 50 of them.
espeak-ng -v en-gb -s 160 -w "$out/word-22k.wav" "check"
sox -q "$out/word-22k.wav" -r 48000 -c 1 -b 16 "$out/word.wav" pad 0 1
sox -q "$out/word.wav" "$out/spurt.wav" trim 0 1
sox -q $(for _ in $(seq "$spurts"); do echo "$out/spurt.wav"; done) "$out/spurts.wav"

# The speech: the scene's twice over, or over and over for --speech-seconds.
espeak-ng -v en-gb -s 150 -w "$out/speech-22k.wav" -f "$root/tools/scene/speech.txt"
sox -q "$out/speech-22k.wav" -r 48000 -c 1 -b 16 "$out/speech-once.wav"
once=$(soxi -D "$out/speech-once.wav")
repeats=$("$py" -c "import math, sys; print(max(2, math.ceil(float(sys.argv[1] or 0) / float(sys.argv[2]))))" \
  "$speech_seconds" "$once")
sox -q $(for _ in $(seq "$repeats"); do echo "$out/speech-once.wav"; done) "$out/speech-full.wav"
if [ -n "$speech_seconds" ]; then
  sox -q "$out/speech-full.wav" "$out/speech.wav" trim 0 "$speech_seconds"
else
  mv "$out/speech-full.wav" "$out/speech.wav"
fi
speech_seconds=$("$py" -c "import sys; print(int(float(sys.argv[1])) + 6)" \
  "$(soxi -D "$out/speech.wav")")

if [ -n "$network" ]; then
  services_start_network "$network" $((spurts + speech_seconds + 180))
fi
$(services_in_prefix relay) "$build/tools/relay_server/murmelo_relay" \
  --listen "$SERVICES_RELAY_HOST" --port 0 >"$out/relay.log" 2>&1 &
groups+=("$!")
port=$(services_relay_port "$out/relay.log" "$SERVICES_RELAY_HOST")
[ -n "$port" ] || { echo "delay: the relay did not start" >&2; exit 1; }
export MURMELO_RELAY=ws://$SERVICES_RELAY_HOST:$port

for who in a b; do
  mkdir -p "$out/$who/addons/Murmelo"
done
printf '0 name Aster Listener\n' >"$out/a.script"

# One part: both hosts for SECONDS, B with SETTINGS and SCRIPT, FEED played
# into B's microphone 4 s in (both in the room, devices open), the clock
# recorded into WAV, the time its recording stopped into WAV.json and A's log
# into WAV.a.log.
play_part() {
  local seconds=$1 settings=$2 script=$3 feed=$4 wav=$5 rec loop host_a host_b stopped
  printf '{"server": 1, "input_device": "micA", "output_device": "spkA"}\n' \
    >"$out/a/addons/Murmelo/settings.json"
  printf '%s\n' "$settings" >"$out/b/addons/Murmelo/settings.json"
  printf '%s' "$script" >"$out/b.script"
  parec -d clock.monitor --latency-msec=10 --file-format=wav --format=float32le --rate=48000 \
    --channels=5 --channel-map=aux0,aux1,aux2,aux3,aux4 "$wav" &
  rec=$!
  groups+=("$rec")
  "$build/bench/scene/sound_loop" micB loop "$seconds" &
  loop=$!
  groups+=("$loop")
  timeout -k 5 $((seconds + 30)) $(services_in_prefix a) env MURMELO_PLAYOUT_LOG=1 "$host" \
    --data "$out/a" --log "${wav%.wav}.a.log" --quiet --script "$out/a.script" \
    --seconds "$seconds" "$build/src/Murmelo.so" &
  host_a=$!
  groups+=("$host_a")
  timeout -k 5 $((seconds + 30)) $(services_in_prefix b) "$host" --data "$out/b" --quiet \
    --script "$out/b.script" --seconds "$seconds" "$build/src/Murmelo.so" &
  host_b=$!
  groups+=("$host_b")
  sleep 4
  paplay -d micB_in "$feed"
  wait "$host_a" "$host_b" "$loop" || true
  stopped=$(date +%s.%N)
  kill -INT "$rec"
  wait "$rec" 2>/dev/null || true
  printf '{"stopped": %s}\n' "$stopped" >"$wav.json"
}
host=$build/tools/host/murmelo_host

play_part $((spurts + 8)) \
  '{"server": 1, "input_device": "micB", "output_device": "spkB", "open_mic": true}' \
  $'0 name Brannoc Speaker\n0 position 0 0 3\n' "$out/spurts.wav" "$out/clock-spurts.wav"

# The speech: without a pause longer than a sentence's, while B holds push
# to talk from the start.
play_part "$speech_seconds" \
  '{"server": 1, "input_device": "micB", "output_device": "spkB"}' \
  $'0 name Brannoc Speaker\n0 position 0 0 3\n0.2 press KB_MURMELO_TALK\n' \
  "$out/speech.wav" "$out/clock-speech.wav"

lookahead=$("$build/bench/scene/opus_lookahead")
"$py" "$root/bench/scene/delay.py" "$out/clock-spurts.wav" "$spurts" "$lookahead" \
  "$out/clock-speech.wav" "$network" | tee "$out/report.txt"
echo "files: $out"
