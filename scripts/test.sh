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
declare -A build_seconds test_seconds preset_parts
# The Windows build (after default, whose relay and host its tests run beside).
case " ${presets[*]} " in *" windows "*) bash scripts/setup.sh --windows && services_start_wine "$run_dir/wine" ;; esac

run_tests() {
  ctest --test-dir "$root/build/$1" --output-on-failure -j "$jobs" --timeout 600 "${@:2}"
}

# Runs one part of a configuration's tests (ctest's selection in the
# arguments), its output in ctest-NAME.log; false when tests failed. The sound
# server is not ours: when it dies under the tests, it is named, and the tests
# that failed run again with a fresh one (ctest-NAME-again.log). The output of
# each test that failed is kept for the summary (failed-NAME.log).
test_part() {
  local preset=$1 name=$2 status=0
  run_tests "$preset" "${@:3}" 2>&1 | tee "$run_dir/ctest-$name.log" || status=1
  if ! services_sound_up; then
    services_restart_sound || exit 1
    if [ "$status" -ne 0 ]; then
      echo "=== $name: the failed tests again, with a fresh sound server"
      status=0
      run_tests "$preset" --rerun-failed 2>&1 | tee "$run_dir/ctest-$name-again.log" || status=1
    fi
  fi
  [ "$status" -eq 0 ] || failed_output "$preset" >"$run_dir/failed-$name.log"
  return "$status"
}

# The last lines of the output of each test that failed in the last ctest run,
# without GoogleTest's frame lines, so that its failures are among them.
failed_output() {
  local dir=$root/build/$1/Testing/Temporary
  awk '{ sub(/^[0-9]+:/, ""); print }' "$dir/LastTestsFailed.log" 2>/dev/null |
    while IFS= read -r test; do
      echo "--- $1: $test, the end of its output"
      awk -v t="$test" '
        /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); on = ($0 == t) ? 1 : 0; if (on) n = 0; next }
        on == 1 && /^Output:$/ { on = 2; getline; next }
        on == 2 && /^<end of output>$/ { on = 0 }
        on == 2 && !/^(\[[ =-]|Running main\(\)|Note: Google Test filter| *[0-9]+ FAILED TESTS?$|$)/ { line[n++ % 24] = $0 }
        END { for (i = (n > 24 ? n - 24 : 0); i < n; i++) print line[i % 24] }' "$dir/LastTest.log"
    done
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
  start=$SECONDS
  # Tests labelled "quiet" judge real-time sound closely: they run before the
  # build beside starts. On these virtual machines every busy core, even at
  # the lowest priority, takes from all of them (the host steals time from
  # the whole machine): a nice 0 thread that sleeps 2 ms wakes up to 68 ms
  # late with all cores busy at nice 19, against 5 ms on an idle machine.
  preset_parts[$preset]=$preset
  if ctest --test-dir "$root/build/$preset" -N -L quiet | grep -qE 'Total Tests: [1-9]'; then
    echo "=== $preset: the tests that need a quiet machine"
    test_part "$preset" "$preset-quiet" -L quiet || failed="$failed $preset-quiet"
    preset_parts[$preset]="$preset-quiet $preset"
  fi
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
  test_part "$preset" "$preset" -LE quiet || failed="$failed $preset"
  test_seconds[$preset]=$((SECONDS - start))
  if [ -n "$builder" ]; then
    wait "$builder" || { builder=""; echo "=== $next: the build failed"; exit 1; }
    builder=""
    build_seconds[$next]=$(cat "$run_dir/build-$next.seconds")
  fi
done

# A part's counts, "PASSED TOTAL RAN_AGAIN": the total from its run, the
# failures from its second run (RAN_AGAIN 1) when the sound server died under
# the first. A log without ctest's closing line counts nothing.
part_counts() {
  local log=$run_dir/ctest-$1.log again=$run_dir/ctest-$1-again.log line total failures
  line=$(grep -E 'tests passed|No tests were found' "$log" | tail -n 1) || true
  total=$(sed -nE 's/.* out of ([0-9]+).*/\1/p' <<<"$line")
  [ ! -e "$again" ] || line=$(grep -E 'tests passed' "$again" | tail -n 1) || true
  failures=$(sed -nE 's/.*, ([0-9]+) tests failed.*/\1/p' <<<"$line")
  echo "$((${total:-0} - ${failures:-0})) ${total:-0} $([ -e "$again" ] && echo 1 || echo 0)"
}

echo "=== summary ($jobs cores; build seconds beside the previous tests)"
all_passed=0 all_total=0
for preset in "${presets[@]}"; do
  passed=0 total=0 again=""
  for part in ${preset_parts[$preset]}; do
    read -r p t reran < <(part_counts "$part")
    passed=$((passed + p)) total=$((total + t))
    [ "$reran" = 0 ] || again=" (failed tests run again: the sound server died)"
  done
  all_passed=$((all_passed + passed)) all_total=$((all_total + total))
  printf '%-8s build %4s s, test %4s s, %s of %s tests passed%s\n' "$preset" \
    "${build_seconds[$preset]}" "${test_seconds[$preset]}" "$passed" "$total" "$again"
done
if [ -n "$failed" ]; then
  cat "$run_dir"/failed-*.log 2>/dev/null || true
  echo "failed in:$failed"
  exit 1
fi
echo "$all_passed passed, $((all_total - all_passed)) failed"
