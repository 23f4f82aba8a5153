#!/usr/bin/env bash
# The microphone test end to end through real devices of the test run's
# PulseAudio server, on Linux and under Wine (WASAPI), in the same run:
#
#   tests/windows/mic_test.sh LINUX_BUILD MIC_TEST.exe
#
# A three-channel sink puts the microphone feed (channel 0) and the speakers
# (channels 1, 2) on one clock in one recording; speech goes into the feed,
# and the delay from feed to speakers is measured for each side. Then the
# Windows side is started with a chosen microphone that is not connected: the
# default opens and the log says so.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux=$(cd "$1" && pwd)
windows_program=$2
[ -n "${PULSE_SERVER:-}" ] || { echo "mic_test.sh: no sound server (scripts/services.sh)" >&2; exit 77; }
linux_program=$linux/tests/windows/murmelo_mic_test
[ -x "$linux_program" ] || { echo "mic_test.sh: $linux_program is missing: build the default preset" >&2; exit 1; }
out=$(mktemp -d /tmp/murmelo-windows-mic.XXXXXX)
modules=() pids=()
cleanup() {
  local pid module
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for module in "${modules[@]}"; do pactl unload-module "$module" 2>/dev/null || true; done
  [ -n "${MURMELO_KEEP_FILES:-}" ] && echo "mic_test.sh: files kept in $out" || rm -rf "$out"
}
trap cleanup EXIT
load() { modules+=("$(pactl load-module "$@")"); }
load module-null-sink sink_name=mt rate=48000 format=float32le channels=3 channel_map=aux0,aux1,aux2
load module-remap-sink sink_name=mt_feed master=mt channels=1 channel_map=mono master_channel_map=aux0 remix=no
load module-remap-sink sink_name=mt_spk master=mt channels=2 channel_map=front-left,front-right \
  master_channel_map=aux1,aux2 remix=no sink_properties=device.description=MicTestSpeakers
load module-remap-source source_name=mt_mic master=mt.monitor channels=1 channel_map=mono \
  master_channel_map=aux0 remix=no source_properties=device.description=MicTestMicrophone
parec -d mt.monitor --latency-msec=10 --raw >/dev/null 2>&1 &
pids+=("$!")
sleep 2.2 # a fresh null sink renders 2-second blocks until a reader keeps it busy

espeak-ng -v en-gb -s 150 -w "$out/speech-22k.wav" "Testing the delay of the microphone test, one two three four."
sox -q "$out/speech-22k.wav" -r 48000 -c 1 -b 16 "$out/speech.wav" pad 0.3 1.0

# One take: the program runs the mic test while the speech plays; the
# recording holds feed and speakers.
take() { # NAME PROGRAM...
  local name=$1
  shift
  "$@" --microphone MicTestMicrophone --speakers MicTestSpeakers --seconds 9 >"$out/$name.log" 2>&1 &
  local program=$!
  local i
  for i in $(seq 200); do grep -q 'audio: microphone and speakers open' "$out/$name.log" && break; sleep 0.05; done
  grep -q 'audio: microphone and speakers open' "$out/$name.log" ||
    { echo "mic_test.sh: $name: the devices did not open:" >&2; cat "$out/$name.log" >&2; kill "$program"; return 1; }
  sleep 1 # streams settle
  parec -d mt.monitor --latency-msec=10 --raw --format=float32le --rate=48000 \
    --channels=3 --channel-map=aux0,aux1,aux2 "$out/$name.raw" &
  local recorder=$!
  sleep 0.3
  paplay -d mt_feed "$out/speech.wav"
  sleep 0.5
  kill -INT "$recorder"
  wait "$recorder" 2>/dev/null || true
  wait "$program" || { echo "mic_test.sh: $name: the program failed" >&2; cat "$out/$name.log" >&2; return 1; }
}
# Feed-to-speakers lag of a recording: 1 ms RMS envelopes and the lag of
# their best match (as the Linux sound tests measure), and how far that
# match stands above the median over all lags tried (speech that came out
# stands out at one lag; sound unrelated to the feed does not); prints
# "LAG_MS CORRELATION CONTRAST", or "none 0 0" when nothing came out.
analyse() {
  /usr/bin/python3 - "$1" <<'EOT'
import sys, numpy as np
data = np.fromfile(sys.argv[1], dtype=np.float32)
data = data[: len(data) // 3 * 3].reshape(-1, 3)
n = len(data) // 48
env = np.sqrt((data[: n * 48].astype(np.float64) ** 2).reshape(n, 48, 3).mean(axis=1))
feed, out = env[:, 0], env[:, 1]
if out.max() < 0.01 or feed.max() < 0.01:
    print("none 0 0")
    sys.exit()
match = [feed[: n - lag] @ out[lag:] / np.sqrt((feed[: n - lag] @ feed[: n - lag]) * (out[lag:] @ out[lag:]))
         for lag in range(800)]
lag = int(np.argmax(match))
print(lag, f"{match[lag]:.3f}", f"{match[lag] / np.median(match):.2f}")
EOT
}

# A busy machine makes the sound server's streams run dry (silent gaps that
# break the match); such a take is recorded again, up to three takes, and
# the best is judged with the Linux sound tests' lenient bound.
measure() { # NAME PROGRAM...
  local name=$1 best_lag=none best_corr=0 best_contrast=0 attempt lag corr contrast
  shift
  for attempt in 1 2 3; do
    take "$name" "$@" || return 1
    read -r lag corr contrast < <(analyse "$out/$name.raw")
    echo "mic_test.sh: $name take $attempt: microphone to speakers $lag ms, envelope correlation" \
      "$corr, $contrast times the median"
    if [ "$lag" != none ] && /usr/bin/python3 -c "import sys; sys.exit(not $corr > $best_corr)"; then
      best_lag=$lag best_corr=$corr best_contrast=$contrast
    fi
    /usr/bin/python3 -c "import sys; sys.exit(not $best_corr > 0.85)" && break
  done
  echo "$best_lag $best_corr $best_contrast" >"$out/$name.result"
}
status=0
measure linux "$linux_program" || status=1
measure wine "$here/../../scripts/windows/wine.sh" "$windows_program" || status=1
[ "$status" -eq 0 ] || exit 1
read -r linux_lag linux_corr linux_contrast <"$out/linux.result"
read -r wine_lag wine_corr wine_contrast <"$out/wine.result"
echo "mic_test.sh: microphone to speakers through the whole chain: Linux (PulseAudio) $linux_lag ms," \
  "Wine (WASAPI) $wine_lag ms (correlations $linux_corr, $wine_corr)"
if [ "$linux_lag" = none ] || [ "$wine_lag" = none ]; then
  echo "mic_test.sh: no speech came out of the speakers" >&2
  exit 1
fi
/usr/bin/python3 -c "print(f'mic_test.sh: delay under Wine / Linux: {$wine_lag / $linux_lag:.2f}')"
# A clean take matches closely; one with gaps must still stand out at its lag.
/usr/bin/python3 -c "import sys; sys.exit(not (($wine_corr > 0.85 or $wine_contrast > 1.5) and 40 <= $wine_lag <= 600))" ||
  { echo "mic_test.sh: the speech that came out under Wine does not match what went in" >&2; status=1; }

# A chosen microphone that is not connected: the default opens instead.
"$here/../../scripts/windows/wine.sh" "$windows_program" --microphone-id "{0.0.1.00000000}.{missing}" \
  --speakers MicTestSpeakers --seconds 1 >"$out/missing.log" 2>&1 || status=1
expected="I: audio: microphone and speakers open; the chosen microphone is not connected, so the default is"
if tr -d '\r' <"$out/missing.log" | grep -qxF "$expected"; then
  echo "mic_test.sh: a missing microphone under Wine: \"${expected#I: }\""
else
  echo "mic_test.sh: a missing microphone did not open the default with the notice:" >&2
  cat "$out/missing.log" >&2
  status=1
fi
exit "$status"
