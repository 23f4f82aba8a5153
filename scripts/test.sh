#!/usr/bin/env bash
# The test command: installs what is missing, builds every configuration,
# starts the services the tests use and runs all tests. Exits non-zero on any
# failure. MURMELO_PRESETS limits the configurations (default: all of them;
# windows needs default built too).
#
# Everything runs as wide as the cores this process may use (nproc). While one
# configuration's tests run, the next configuration builds beside them at the
# lowest priority: the tests, many of which wait on real-time sound, take the
# cores whenever they want them, and the build has the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
source scripts/services.sh
builder="" # the process group of the build beside the tests
stop_all() {
  [ -z "$builder" ] || kill -TERM -- "-$builder" 2>/dev/null || true
  services_stop
}
trap stop_all EXIT
trap 'exit 130' INT TERM

jobs=$(nproc)
run_dir=$(mktemp -d /tmp/murmelo-ci-run.XXXXXX) # logs and the sound server
services_start_sound "$run_dir/pulse"
services_start_display

# Reports from system libraries that are not built with the sanitizers.
export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

presets=(${MURMELO_PRESETS:-default asan tsan fuzz windows})
declare -A build_seconds test_seconds
# The Windows build (after default, whose relay and host its tests run beside).
case " ${presets[*]} " in *" windows "*) bash scripts/setup.sh --windows && services_start_wine "$run_dir/wine" ;; esac

run_tests() {
  ctest --test-dir "$root/build/$1" --output-on-failure -j "$jobs" --timeout 600 "${@:2}"
}

# Configures and builds one preset; its output goes to the build log.
build() {
  local preset=$1 start=$SECONDS
  cmake --preset "$preset" >"$run_dir/configure-$preset.log" 2>&1 || {
    cat "$run_dir/configure-$preset.log"
    return 1
  }
  cmake --build --preset "$preset" -j "$jobs" >"$run_dir/build-$preset.log" 2>&1 || {
    grep -E -B2 -A12 'FAILED|error' "$run_dir/build-$preset.log" | head -n 200
    return 1
  }
  build_seconds[$preset]=$((SECONDS - start))
}

echo "=== ${presets[0]}: build ($jobs jobs)"
build "${presets[0]}" || exit 1
failed=""
for i in "${!presets[@]}"; do
  preset=${presets[$i]} next=${presets[$((i + 1))]:-}
  if [ -n "$next" ]; then
    echo "=== $next: build beside the $preset tests"
    # At the lowest processor and disk priority, which the compilers inherit,
    # in a process group of its own that an interrupt stops; its time comes
    # back through a file.
    set -m
    (
      renice -n 19 -p "$BASHPID" >/dev/null
      ionice -c 3 -p "$BASHPID" 2>/dev/null || true
      build "$next"
      echo "${build_seconds[$next]}" >"$run_dir/build-$next.seconds"
    ) &
    builder=$!
    set +m
  fi
  echo "=== $preset: test"
  start=$SECONDS
  if ! run_tests "$preset" 2>&1 | tee "$run_dir/ctest-$preset.log"; then
    if services_sound_up; then
      failed="$failed $preset"
    else
      # The sound server is not ours: when it dies under the tests, it is
      # named, and the tests that failed run again with a fresh one.
      services_restart_sound || exit 1
      echo "=== $preset: the failed tests again, with a fresh sound server"
      run_tests "$preset" --rerun-failed 2>&1 | tee "$run_dir/ctest-$preset-again.log" ||
        failed="$failed $preset"
    fi
  elif ! services_sound_up; then
    services_restart_sound || exit 1
  fi
  test_seconds[$preset]=$((SECONDS - start))
  if [ -n "$builder" ]; then
    wait "$builder" || { builder=""; echo "=== $next: the build failed"; exit 1; }
    builder=""
    build_seconds[$next]=$(cat "$run_dir/build-$next.seconds")
  fi
done

# The first run's line of a configuration, and the line of its second run
# when the sound server died under the first.
summary_line() {
  grep -E 'tests passed|No tests were found' "$run_dir/ctest-$1.log" | tail -n 1
  [ ! -e "$run_dir/ctest-$1-again.log" ] ||
    echo "  again: $(grep -E 'tests passed' "$run_dir/ctest-$1-again.log" | tail -n 1)"
}

echo "=== summary ($jobs cores; build seconds beside the previous tests)"
for preset in "${presets[@]}"; do
  printf '%-8s build %4s s, test %4s s, %s\n' "$preset" "${build_seconds[$preset]}" \
    "${test_seconds[$preset]}" "$(summary_line "$preset")"
done
if [ -n "$failed" ]; then
  echo "failed in:$failed"
  exit 1
fi
# One closing line for the whole run, counted over every configuration; a
# configuration that ran again counts the failures of its second run.
total=0 bad=0
for preset in "${presets[@]}"; do
  line=$(grep -E 'tests passed' "$run_dir/ctest-$preset.log" | tail -n 1)
  n=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  [ ! -e "$run_dir/ctest-$preset-again.log" ] ||
    line=$(grep -E 'tests passed' "$run_dir/ctest-$preset-again.log" | tail -n 1)
  f=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
  total=$((total + n)) bad=$((bad + f))
done
echo "$((total - bad)) passed, $bad failed"
