#!/usr/bin/env bash
# The mouth-to-ear delay, measured, in two parts, 3 m apart through the relay:
#   talk spurts: player B (voice activation) says one word a second, 50 times,
#     so that A's stream of B starts afresh for each word;
#   speech: B holds push to talk and talks for 40 s without a break, as in the
#     scene, so that A's stream of B plays on and the delay is read per 2 s.
# Each delay runs from B's microphone feed to A's speakers and is set against
# the parts the design fixes and the sound server's own delay in the same run.
#
#   bash bench/scene/delay.sh [BUILD_DIR]     (default build/default)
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
build=$(cd "${1:-build/default}" && pwd)
out=$(mktemp -d /tmp/murmelo-delay.XXXXXX)
py=/usr/bin/python3
spurts=50

groups=()
pulse_up=""
stop_all() {
  services_stop_groups "${groups[@]}"
  groups=()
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

"$build/tools/relay_server/murmelo_relay" --listen 127.0.0.1 --port 0 >"$out/relay.log" 2>&1 &
groups+=("$!")
port=$(services_relay_port "$out/relay.log")
[ -n "$port" ] || { echo "delay: the relay did not start" >&2; exit 1; }
export MURMELO_RELAY=ws://127.0.0.1:$port

for who in a b; do
  mkdir -p "$out/$who/addons/Murmelo"
done
printf '0 name Aster Listener\n' >"$out/a.script"

# One part: both hosts for SECONDS, B with SETTINGS and SCRIPT, FEED played
# into B's microphone 4 s in (both in the room, devices open), the clock
# recorded into WAV.
play_part() {
  local seconds=$1 settings=$2 script=$3 feed=$4 wav=$5 rec loop host_a host_b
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
  timeout -k 5 $((seconds + 30)) "$host" --data "$out/a" --quiet --script "$out/a.script" \
    --seconds "$seconds" "$build/src/Murmelo.so" &
  host_a=$!
  groups+=("$host_a")
  timeout -k 5 $((seconds + 30)) "$host" --data "$out/b" --quiet --script "$out/b.script" \
    --seconds "$seconds" "$build/src/Murmelo.so" &
  host_b=$!
  groups+=("$host_b")
  sleep 4
  paplay -d micB_in "$feed"
  wait "$host_a" "$host_b" "$loop" || true
  kill -INT "$rec"
  wait "$rec" 2>/dev/null || true
}
host=$build/tools/host/murmelo_host

play_part $((spurts + 8)) \
  '{"server": 1, "input_device": "micB", "output_device": "spkB", "open_mic": true}' \
  $'0 name Brannoc Speaker\n0 position 0 0 3\n' "$out/spurts.wav" "$out/clock-spurts.wav"

# The scene's speech twice over: about 40 s without a pause longer than a
# sentence's, while B holds push to talk from the start.
espeak-ng -v en-gb -s 150 -w "$out/speech-22k.wav" -f "$root/tools/scene/speech.txt"
sox -q "$out/speech-22k.wav" -r 48000 -c 1 -b 16 "$out/speech-once.wav"
sox -q "$out/speech-once.wav" "$out/speech-once.wav" "$out/speech.wav"
speech_seconds=$("$py" -c "import sys; print(int(float(sys.argv[1])) + 6)" \
  "$(soxi -D "$out/speech.wav")")
play_part "$speech_seconds" \
  '{"server": 1, "input_device": "micB", "output_device": "spkB"}' \
  $'0 name Brannoc Speaker\n0 position 0 0 3\n0.2 press KB_MURMELO_TALK\n' \
  "$out/speech.wav" "$out/clock-speech.wav"

lookahead=$("$build/bench/scene/opus_lookahead")
"$py" "$root/bench/scene/delay.py" "$out/clock-spurts.wav" "$spurts" "$lookahead" \
  "$out/clock-speech.wav"
echo "files: $out"
