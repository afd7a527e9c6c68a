#!/bin/sh
# Runs every fuzz target of a FUZZ build for a bounded time each, starting
# from the seed corpora, and fails on any crash, sanitizer report, leak,
# hang, out-of-memory or broken invariant. Targets run side by side, as many
# at a time as there are processors (FUZZ_JOBS sets another number).
#   run_fuzzers.sh <fuzz build folder> [seconds per target] [target ...]
set -eu

# One target, run by the loop below: run_fuzzers.sh --one <bin> <work> <seconds> <target>
if [ "${1:-}" = "--one" ]; then
  bin=$2 work=$3 seconds=$4 t=$5
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  seeds="$work/seeds/$t"
  [ -d "$seeds" ] || seeds=""
  # The image targets' inputs describe a disk in a few KB (its tables and
  # edits, see fuzz_support.hpp) or are small D88 files of a few tracks; the
  # load-header target takes files up to the size of a 2D image, which it
  # must refuse, the address target short text. Small inputs keep every run quick. The tools
  # look for ESC between clusters: standard input is no terminal.
  case $t in
    trkdump_fuzz|imgconv_fuzz|disk_fuzz) max_len=49152 ;;
    hdrstrip_fuzz) max_len=327680 ;;
    dskput_addr_fuzz) max_len=64 ;;
    *) max_len=24576 ;;
  esac
  # Inputs that take long (a directory full of files whose chains loop) are
  # kept but mutated less often than quick ones; no other process adds to
  # the corpus, so it is never read again.
  if "$bin/$t" "$work/corpus/$t" $seeds \
      -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -entropic_scale_per_exec_time=1 -reload=0 \
      -artifact_prefix="$work/artifacts/$t/" -print_final_stats=1 \
      > "$work/$t.log" 2>&1 < /dev/null; then
    :
  else
    touch "$work/failed/$t"
  fi
  exit 0
fi

build=$(cd "${1:?usage: run_fuzzers.sh <fuzz build folder> [seconds] [target ...]}" && pwd)
seconds=${2:-60}
[ $# -ge 2 ] && shift 2 || shift $#
bin="$build/tests/fuzz"
work="$build/fuzz-run"
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$work"
rm -rf "$work/seeds" "$work/failed"
mkdir -p "$work/failed"
"$bin/make_seeds" "$work/seeds"

targets="$*"
if [ -z "$targets" ]; then
  for t in "$bin"/*_fuzz; do targets="$targets $(basename "$t")"; done
fi

started=$(date +%s)
echo "== $(echo $targets | wc -w) targets, ${seconds}s each, $jobs at a time"
printf '%s\n' $targets | xargs -P "$jobs" -I{} sh "$0" --one "$bin" "$work" "$seconds" {}

failed=""
for t in $targets; do
  echo "== $t"
  if [ -e "$work/failed/$t" ]; then
    failed="$failed $t"
    tail -n 60 "$work/$t.log"
  fi
  grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^Done|DONE' "$work/$t.log" || true
done
echo "== wall time: $(( $(date +%s) - started ))s"

# Each target's rate, so that a slow one is seen. The goals hold for a target
# run alone on one processor (FUZZ_JOBS=1 and taskset), where a run side by
# side with others shares the machine's caches and memory bandwidth: 1000
# executions a second, 300 for the writers' target, which runs every writer
# on each input.
echo "== executions a second ($jobs at a time on $(nproc 2>/dev/null || echo '?') processors)"
for t in $targets; do
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log" | tail -n 1)
  case $t in writers_fuzz) goal=300 ;; *) goal=1000 ;; esac
  if [ -z "$rate" ]; then
    printf '%-22s %8s  goal alone %5d\n' "$t" "?" "$goal"
  elif [ "$rate" -lt "$goal" ]; then
    printf '%-22s %8d  goal alone %5d  below it here\n' "$t" "$rate" "$goal"
  else
    printf '%-22s %8d  goal alone %5d\n' "$t" "$rate" "$goal"
  fi
done

if [ -n "$failed" ]; then
  echo "fuzzing found problems in:$failed (inputs in $work/artifacts)"
  exit 1
fi
echo "every fuzz target ran ${seconds}s with no finding"
