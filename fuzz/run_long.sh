#!/usr/bin/env bash
# Every fuzz target for a long run (not part of CI):
#
#   fuzz/run_long.sh [--build DIR] [--runs N] [--max-seconds S] [--cores "C ..."]
#                    [--split TARGET=K]... [--fill TARGET]... [--out DIR]
#                    [--resume] [TARGET ...]
#
# Builds nothing: build the fuzz preset first (cmake --preset fuzz && cmake
# --build --preset fuzz). Each target runs -runs=N (default 10 000 000) from a
# copy of its seed corpus in OUT/TARGET/corpus, so the repository's corpus
# only gets what is chosen by hand; --max-seconds ends every run S seconds
# after the start of the whole, even short of N (the table shows how far it
# got); --resume goes on from the corpus an earlier run left in
# OUT/TARGET/corpus (with the seeds added), so that runs of one campaign add
# up; crash, leak, time-out and out-of-memory inputs land in OUT/TARGET/
# (artifact prefix). Each run is pinned to one core of the list (default
# "8 9 10 11"), one run per core at a time, in the order the targets are given
# (all of them, by name, when none is). --split runs a slow target as K runs
# of N/K executions on that one corpus folder, each on its own core, which
# pick up each other's finds. --fill (with --max-seconds) gives a core that
# the queue leaves idle to another run of TARGET on its corpus until the time
# is up (several --fill targets take turns), so that the fast targets' cores
# help the slow ones. The table at the end gives per target the executions,
# the time (from its first start to its last end), executions per second of
# one core, the final coverage (cov/ft, the best of its runs) and the inputs
# that failed; it is also in OUT/summary.txt. Exits 1 when any target failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
runs=10000000
max_seconds=0
cores="8 9 10 11"
out=""
resume=""
targets=()
declare -A split=()
fill=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --max-seconds) max_seconds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --split) split[${2%%=*}]=${2#*=}; shift 2 ;;
    --fill) fill+=("$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --resume) resume=1; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    -*) echo "run_long: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ -n "$out" ] || out=$(mktemp -d /tmp/murmelo-fuzz.XXXXXX)
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The targets are the fuzzers the fuzz preset built; a target's seed corpus
# is fuzz/*/corpus/TARGET.
declare -A binary=()
while IFS= read -r path; do binary[$(basename "$path")]=$path; done < <(
  find "$build/fuzz" -mindepth 2 -maxdepth 2 -type f -executable | sort)
[ ${#binary[@]} -gt 0 ] || { echo "run_long: no fuzzers in $build/fuzz (build the fuzz preset)" >&2; exit 2; }
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(printf '%s\n' "${!binary[@]}" | sort)
for target in "${targets[@]}"; do
  [ -n "${binary[$target]:-}" ] || { echo "run_long: no fuzzer named $target" >&2; exit 2; }
  [[ ${split[$target]:-1} =~ ^[1-9][0-9]*$ ]] || { echo "run_long: bad --split for $target" >&2; exit 2; }
done
for target in "${fill[@]}"; do
  [[ " ${targets[*]} " == *" $target "* ]] || { echo "run_long: --fill $target is not among the targets" >&2; exit 2; }
done
[ ${#fill[@]} -eq 0 ] || [ "$max_seconds" -gt 0 ] || { echo "run_long: --fill needs --max-seconds" >&2; exit 2; }

# Run K of a target's runs, for at most SECONDS (0: no limit); each writes
# OUT/TARGET/log.K and times.K.
run_one() {
  local target=$1 piece=$2 piece_runs=$3 core=$4 seconds=$5 dir=$out/$1
  local start=$(date +%s.%N) status=0
  taskset -c "$core" "${binary[$target]}" -runs="$piece_runs" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log.$piece" 2>&1 || status=$?
  echo "$start $(date +%s.%N) $status" >"$dir/times.$piece"
}

jobs=()
declare -A pieces_of=()
for target in "${targets[@]}"; do
  dir=$out/$target
  if [ -n "$resume" ] && [ -d "$dir/corpus" ]; then
    rm -f "$dir"/log.* "$dir"/times.*
  else
    rm -rf "$dir" && mkdir -p "$dir/corpus"
  fi
  seeds=$(find "$root/fuzz" -path "*/corpus/$target" -type d | head -n 1)
  [ -z "$seeds" ] || cp -r "$seeds/." "$dir/corpus/"
  pieces=${split[$target]:-1}
  pieces_of[$target]=$pieces
  for piece in $(seq "$pieces"); do
    jobs+=("$target $piece $(( runs / pieces + (piece <= runs % pieces ? 1 : 0) ))")
  done
done

# One run per core at a time.
read -r -a free <<<"$cores"
declare -A core_of=()
wait_for_core() {
  while [ ${#free[@]} -eq 0 ]; do
    wait -n || true
    for pid in "${!core_of[@]}"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        free+=("${core_of[$pid]}")
        unset "core_of[$pid]"
      fi
    done
  done
}
start_run() {
  local target=$1 piece=$2 piece_runs=$3 seconds=$4 core=${free[0]}
  free=("${free[@]:1}")
  run_one "$target" "$piece" "$piece_runs" "$core" "$seconds" &
  core_of[$!]=$core
  local limit=""
  [ "$seconds" -eq 0 ] || limit=", at most $seconds s"
  echo "run_long: $target run $piece ($piece_runs executions$limit) on core $core"
}
echo "run_long: ${#targets[@]} targets, $runs runs each, on cores $cores; files in $out"
deadline=$(( $(date +%s) + max_seconds ))
for job in "${jobs[@]}"; do
  wait_for_core
  read -r target piece piece_runs <<<"$job"
  left=0
  [ "$max_seconds" -eq 0 ] || left=$(( deadline > $(date +%s) ? deadline - $(date +%s) : 1 ))
  start_run "$target" "$piece" "$piece_runs" "$left"
done
turn=0
while [ ${#fill[@]} -gt 0 ]; do
  wait_for_core
  left=$(( deadline - $(date +%s) ))
  # A run shorter than a minute spends most of it loading the corpus.
  [ "$left" -ge 60 ] || break
  target=${fill[turn % ${#fill[@]}]}
  turn=$(( turn + 1 ))
  pieces_of[$target]=$(( pieces_of[$target] + 1 ))
  start_run "$target" "${pieces_of[$target]}" "$runs" "$left"
done
wait

failed=0
{
  printf '%-22s %12s %9s %9s %7s %8s  %s\n' target executions seconds execs/s cov ft failures
  for target in "${targets[@]}"; do
    dir=$out/$target
    execs=0 busy=0 first="" last="" cov=0 ft=0 problems=""
    for piece in $(seq "${pieces_of[$target]}"); do
      read -r start end status <"$dir/times.$piece"
      n=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$dir/log.$piece" | tail -n 1)
      execs=$(( execs + ${n:-0} ))
      busy=$(awk -v t="$busy" -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", t + b - a }')
      first=$(awk -v f="${first:-$start}" -v a="$start" 'BEGIN { print (a < f ? a : f) }')
      last=$(awk -v l="${last:-$end}" -v b="$end" 'BEGIN { print (b > l ? b : l) }')
      done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log.$piece" | tail -n 1 || true)
      c=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$done_line")
      f=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$done_line")
      [ "${c:-0}" -le "$cov" ] || cov=$c
      [ "${f:-0}" -le "$ft" ] || ft=$f
      [ "$status" -eq 0 ] || problems+="run $piece exit $status; "
    done
    artifacts=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
      -o -name 'timeout-*' -o -name 'oom-*' \) -printf '%f ' | sed 's/ $//')
    problems+=$artifacts
    [ -z "$problems" ] || failed=1
    # Inputs that took over 10 s without a time-out: the machine stood still
    # (a paused virtual machine) or the input is slow; kept, not failures.
    slow=$(find "$dir" -maxdepth 1 -type f -name 'slow-unit-*' | wc -l)
    [ "$slow" -eq 0 ] || problems+="${problems:+; }$slow slow inputs (not failures)"
    seconds=$(awk -v a="$first" -v b="$last" 'BEGIN { printf "%.0f", b - a }')
    rate=$(awk -v n="$execs" -v s="$busy" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
    printf '%-22s %12s %9s %9s %7s %8s  %s\n' "$target" "$execs" "$seconds" "$rate" "$cov" "$ft" \
      "${problems:-none}"
  done
} | tee "$out/summary.txt"
exit "$failed"
