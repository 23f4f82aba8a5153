#!/usr/bin/env bash
# The test command: installs what is missing, builds every configuration,
# starts the services the tests use and runs all tests. Exits non-zero on any
# failure. MURMELO_PRESETS limits the configurations (default: all of them;
# windows needs default built too).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
source scripts/services.sh
trap services_stop EXIT
trap 'exit 130' INT TERM

jobs=$(nproc)
run_dir=$(mktemp -d /tmp/murmelo-test.XXXXXX)
services_start_sound "$run_dir/pulse"
services_start_display

# Reports from system libraries that are not built with the sanitizers.
export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

presets=${MURMELO_PRESETS:-"default asan tsan fuzz windows"}
# The Windows build (after default, whose relay and host its tests run beside).
case " $presets " in *" windows "*) bash scripts/setup.sh --windows && services_start_wine "$run_dir/wine" ;; esac
failed=""
for preset in $presets; do
  echo "=== $preset: build"
  cmake --preset "$preset" >"$run_dir/configure-$preset.log" 2>&1 ||
    { cat "$run_dir/configure-$preset.log"; exit 1; }
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  if ! ctest --test-dir "$root/build/$preset" --output-on-failure -j "$jobs" \
       --timeout 600 2>&1 | tee "$run_dir/ctest-$preset.log"; then
    failed="$failed $preset"
  fi
done

echo "=== summary"
for preset in $presets; do
  printf '%-8s %s\n' "$preset" "$(grep -E 'tests passed|No tests were found' "$run_dir/ctest-$preset.log" | tail -n 1)"
done
if [ -n "$failed" ]; then
  echo "failed in:$failed"
  exit 1
fi
# One closing line for the whole run, counted over every configuration.
total=0 bad=0
for preset in $presets; do
  line=$(grep -E 'tests passed' "$run_dir/ctest-$preset.log" | tail -n 1)
  n=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line"); f=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
  total=$((total + n)); bad=$((bad + f))
done
echo "$((total - bad)) passed, $bad failed"
