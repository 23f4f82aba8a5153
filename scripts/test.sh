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
echo "=== $(df -h --output=avail . | tail -n 1 | tr -d ' ') free on the disk of the build"
run_dir=$(mktemp -d /tmp/murmelo-ci-run.XXXXXX) # logs and the sound server
services_start_sound "$run_dir/pulse"
services_start_display

# Reports from system libraries that are not built with the sanitizers.
export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

presets=(${MURMELO_PRESETS:-default asan tsan fuzz windows})
declare -A build_seconds test_seconds preset_parts
# The Windows build (after default, whose relay and host its tests run beside).
case " ${presets[*]} " in *" windows "*) bash scripts/setup.sh --windows && services_start_wine "$run_dir/wine" ;; esac

# One ctest run of the test preset the first argument names (ctest's
# selection in the arguments after the second), its results in JUnit form in
# the file the second names.
run_tests() {
  ctest --preset "$1" -j "$jobs" --timeout 600 --output-junit "$2" "${@:3}"
}

# Runs one part of a configuration's tests (ctest's selection in the
# arguments), its output in ctest-NAME.log and its results in junit-NAME.xml;
# false when tests failed. The sound server is not ours: when it dies under
# the tests, it is named, and the tests that failed run again with a fresh one
# (ctest-NAME-again.log, junit-NAME-again.xml). The end of the output of each
# test that failed is kept for the summary (failed-NAME.log).
test_part() {
  local preset=$1 name=$2 status=0 junit=$run_dir/junit-$2.xml
  run_tests "$preset" "$junit" "${@:3}" 2>&1 | tee "$run_dir/ctest-$name.log" || status=1
  if ! services_sound_up; then
    services_restart_sound || exit 1
    if [ "$status" -ne 0 ]; then
      echo "=== $name: the failed tests again, with a fresh sound server"
      status=0
      junit=$run_dir/junit-$name-again.xml
      run_tests "$preset" "$junit" --rerun-failed 2>&1 | tee "$run_dir/ctest-$name-again.log" ||
        status=1
    fi
  fi
  [ "$status" -eq 0 ] ||
    python3 scripts/junit_report.py failures "$preset" "$junit" >"$run_dir/failed-$name.log"
  return "$status"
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
  if ctest --preset "$preset" -N -L quiet | grep -qE 'Total Tests: [1-9]'; then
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
  # On CI the disk may be small: a build tree goes once its tests ran and no
  # later configuration needs it (the Windows tests run default's relay and
  # host).
  if [ "${CI:-}" = true ] && ! { [ "$preset" = default ] && [[ " ${presets[*]:$((i + 1))} " == *" windows "* ]]; }; then
    rm -rf "build/$preset"
  fi
  if [ -n "$builder" ]; then
    wait "$builder" || { builder=""; echo "=== $next: the build failed"; exit 1; }
    builder=""
    build_seconds[$next]=$(cat "$run_dir/build-$next.seconds")
  fi
done

# A part's counts, "PASSED TOTAL RAN_AGAIN": the total from its run, the
# failures from its second run (RAN_AGAIN 1) when the sound server died under
# the first. A part without results counts nothing.
part_counts() {
  python3 scripts/junit_report.py counts "$run_dir/junit-$1.xml" "$run_dir/junit-$1-again.xml"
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
