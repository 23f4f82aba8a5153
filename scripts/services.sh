# Services the tests and the main job use, started and stopped by the scripts
# that source this file. Everything lives under one private folder, so nothing
# is written to $HOME and a second run does not see the first.
#
#   services_start_sound DIR  a PulseAudio server with virtual devices:
#                             speakers spkA, spkB (stereo null sinks) and
#                             microphones micA, micB, fed through the mono
#                             sinks micA_in, micB_in (paplay -d micA_in FILE)
#   services_start_display [WxH]  an Xvfb display (default 1280x1024), exported
#                             as DISPLAY
#   services_start_wine DIR   a Wine prefix in DIR for the Windows build's
#                             tests, with its Wine server kept running (a
#                             program then starts in under a second); exported
#                             as WINEPREFIX, and removed again at the stop
#   services_sound_up         true while the sound server answers
#   services_restart_sound    says how the sound server ended, shows the end
#                             of its log and starts it again
#   services_stop             stops whatever was started (also run on exit)
#   services_stop_groups PGID...  stops these process groups (each background
#                             job of a script under `set -m` leads one) and
#                             waits for their leaders
#   services_relay_port LOG [ADDRESS]  the port of a relay started with
#                             --listen ADDRESS (default 127.0.0.1) --port 0,
#                             from its log once it listens (waits up to 5 s);
#                             empty if it did not
#   services_start_network SPEC TTL  an impaired network (scripts/netlab.sh)
#                             for a run of at most TTL seconds, from a SPEC
#                             like delay=20,jitter=20,loss=2,link=a (link: the
#                             player whose link is impaired, a or b; loss_by:
#                             wirefilter or nft); sets SERVICES_RELAY_HOST to
#                             the relay's address in it
#   services_in_prefix HOST   the words that run a command in the namespace
#                             of HOST (relay, a, b) when a network was
#                             started, else nothing: $(services_in_prefix a) CMD
#   services_stop_network     removes the network (also done by services_stop)

SERVICES_PIDS=()
SERVICES_PULSE_STARTED=""
SERVICES_PULSE_DIR=""
SERVICES_PULSE_WATCHER=""
SERVICES_WINE_PREFIX=""
SERVICES_NETLAB_ID=""
SERVICES_RELAY_HOST=127.0.0.1
SERVICES_NETLAB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/netlab.sh

services_start_sound() {
  local dir=$1
  mkdir -p "$dir" && chmod 700 "$dir"
  export XDG_RUNTIME_DIR=$dir PULSE_RUNTIME_PATH=$dir PULSE_STATE_PATH=$dir/state
  export PULSE_SERVER=unix:$dir/native
  # No shared memory: with memfd blocks the server aborts (PulseAudio issue
  # 824, memblock_replace_import) when a client that others' monitors still
  # read from disconnects, as the tests' engine starts and stops do.
  printf 'autospawn = no\ncookie-file = %s/cookie\nenable-shm = no\nenable-memfd = no\n' "$dir" \
    > "$dir/client.conf"
  export PULSE_CLIENTCONFIG=$dir/client.conf
  cat > "$dir/script.pa" <<EOT
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$dir/native
load-module module-null-sink sink_name=spkA rate=48000 channels=2 format=float32le sink_properties=device.description=SpeakerA
load-module module-null-sink sink_name=spkB rate=48000 channels=2 format=float32le sink_properties=device.description=SpeakerB
load-module module-null-sink sink_name=micA_in rate=48000 channels=1 format=float32le sink_properties=device.description=MicA_feed
load-module module-null-sink sink_name=micB_in rate=48000 channels=1 format=float32le sink_properties=device.description=MicB_feed
load-module module-remap-source source_name=micA master=micA_in.monitor source_properties=device.description=MicrophoneA
load-module module-remap-source source_name=micB master=micB_in.monitor source_properties=device.description=MicrophoneB
set-default-sink spkA
set-default-source micA
EOT
  # The server limits itself in two ways that a test run on a loaded shared
  # machine can trip: it ends when it has used 70 % of a core for 10 s (the
  # tests' streams all go through it), and, run as root, its real-time sink
  # threads get a CPU limit of 200 ms past which the kernel kills it.
  printf 'rlimit-rttime = -1\n' >"$dir/daemon.conf"
  rm -f "$dir/exit-status"
  # In the foreground of a watcher, so that its end leaves its status behind;
  # what it writes on stderr (the CPU limiter's last words among them) is kept.
  (
    status=0
    PULSE_CONFIG=$dir/daemon.conf pulseaudio -n -F "$dir/script.pa" --daemonize=no \
      --no-cpu-limit --exit-idle-time=-1 --use-pid-file=yes \
      --log-target=file:"$dir/pulse.log" </dev/null >>"$dir/pulse.stderr" 2>&1 || status=$?
    echo "$status" >"$dir/exit-status"
  ) </dev/null >/dev/null 2>&1 &
  SERVICES_PULSE_WATCHER=$!
  local i
  for i in $(seq 100); do services_sound_up && break; sleep 0.05; done
  if ! services_sound_up; then
    echo "services: the sound server did not start; see $dir/pulse.log" >&2
    return 1
  fi
  SERVICES_PULSE_STARTED=1 SERVICES_PULSE_DIR=$dir
  # A fresh null sink renders 2-second blocks until a low-latency client keeps
  # it busy; one reader per sink makes every later client start at once.
  local sink
  for sink in spkA spkB micA_in micB_in; do
    parec -d "$sink.monitor" --latency-msec=10 --raw >/dev/null 2>&1 &
    SERVICES_PIDS+=($!)
  done
  sleep 2.2
  echo "services: sound server up at $PULSE_SERVER"
}

services_sound_up() { pactl info >/dev/null 2>&1; }

services_restart_sound() {
  local dir=$SERVICES_PULSE_DIR status
  status=$(cat "$dir/exit-status" 2>/dev/null || echo "none yet")
  [[ $status =~ ^[0-9]+$ ]] && ((status > 128)) && status="$status, signal $((status - 128))"
  echo "services: the sound server has ended (exit status $status); the end of its log:" >&2
  tail -n 30 "$dir/pulse.log" "$dir/pulse.stderr" >&2
  services_start_sound "$dir"
}

services_start_display() {
  local size=${1:-1280x1024} n
  for n in $(seq 90 120); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break
  done
  Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
  SERVICES_PIDS+=($!)
  export DISPLAY=":$n"
  local i
  for i in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  echo "services: display $DISPLAY up"
}

services_start_wine() {
  local dir=$1
  mkdir -p "$dir"
  # No offer to install Mono or Gecko, and no debugger: a program that crashes
  # ends at once with its exception's code, instead of waiting in winedbg.
  export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  /usr/lib/wine/wine64 wineboot -i >"$dir.log" 2>&1
  # Sound goes to the test run's PulseAudio server alone (no ALSA probing).
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >>"$dir.log" 2>&1
  /usr/lib/wine/wineserver -w
  /usr/lib/wine/wineserver -p
  # Wine's own services start with the first program and live on with the
  # server; started here with no output, so they hold no test's pipes open.
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1
  SERVICES_WINE_PREFIX=$dir
  echo "services: Wine prefix $WINEPREFIX"
}

services_start_network() {
  local spec=$1 ttl=$2 item key value args=()
  local IFS=,
  for item in $spec; do
    key=${item%%=*} value=${item#*=}
    case $key in
      delay | jitter | loss | link | loss_by) args+=("--${key//_/-}" "$value") ;;
      *)
        echo "services: unknown network setting '$item' (delay, jitter, loss, link, loss_by)" >&2
        return 2
        ;;
    esac
  done
  unset IFS
  SERVICES_NETLAB_ID=$(bash "$SERVICES_NETLAB" up "${args[@]}" --ttl "$ttl") || return 1
  SERVICES_RELAY_HOST=10.77.0.1
  echo "services: network $SERVICES_NETLAB_ID up ($spec)"
}

services_in_prefix() {
  [ -z "$SERVICES_NETLAB_ID" ] || echo "ip netns exec mm$SERVICES_NETLAB_ID-$1"
}

services_stop_network() {
  if [ -n "$SERVICES_NETLAB_ID" ]; then
    bash "$SERVICES_NETLAB" down "$SERVICES_NETLAB_ID" || true
    SERVICES_NETLAB_ID="" SERVICES_RELAY_HOST=127.0.0.1
  fi
}

services_relay_port() {
  local log=$1 address=${2:-127.0.0.1} port="" i
  for i in $(seq 100); do
    port=$(sed -nE "s/^relay: listening on ${address//./\\.}:([0-9]+)\$/\1/p" "$log")
    [ -n "$port" ] && break
    sleep 0.05
  done
  echo "$port"
}

services_stop_groups() {
  local pg
  for pg in "$@"; do kill -TERM -- "-$pg" 2>/dev/null || true; done
  for pg in "$@"; do wait "$pg" 2>/dev/null || true; done
}

services_stop() {
  local pid
  for pid in "${SERVICES_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${SERVICES_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  SERVICES_PIDS=()
  if [ -n "$SERVICES_WINE_PREFIX" ]; then
    WINEPREFIX=$SERVICES_WINE_PREFIX /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX=$SERVICES_WINE_PREFIX /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
    rm -rf "$SERVICES_WINE_PREFIX" # 0.7 GB, of no use after the run
    SERVICES_WINE_PREFIX=""
  fi
  services_stop_network
  if [ -n "$SERVICES_PULSE_STARTED" ]; then
    pulseaudio --kill >/dev/null 2>&1 || true
    wait "$SERVICES_PULSE_WATCHER" 2>/dev/null || true
    SERVICES_PULSE_STARTED="" SERVICES_PULSE_DIR="" SERVICES_PULSE_WATCHER=""
  fi
}
