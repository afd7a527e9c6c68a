#!/bin/sh
# Runs every fuzz target of a FUZZ build for a bounded time each, starting
# from the seed corpora, and fails on any crash, sanitizer report, leak,
# hang, out-of-memory or broken invariant.
#   run_fuzzers.sh <fuzz build folder> [seconds per target] [target ...]
set -eu
build=$(cd "${1:?usage: run_fuzzers.sh <fuzz build folder> [seconds] [target ...]}" && pwd)
seconds=${2:-60}
[ $# -ge 2 ] && shift 2 || shift $#
bin="$build/tests/fuzz"
work="$build/fuzz-run"
mkdir -p "$work"
rm -rf "$work/seeds"
"$bin/make_seeds" "$work/seeds"

targets="$*"
if [ -z "$targets" ]; then
  for t in "$bin"/*_fuzz; do targets="$targets $(basename "$t")"; done
fi

failed=""
for t in $targets; do
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  seeds="$work/seeds/$t"
  [ -d "$seeds" ] || seeds=""
  echo "== $t: ${seconds}s"
  # Disk images are 327680 bytes and D88 files hold several of them.
  if ! "$bin/$t" "$work/corpus/$t" $seeds \
      -max_total_time="$seconds" -max_len=720000 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/artifacts/$t/" -print_final_stats=1 > "$work/$t.log" 2>&1; then
    failed="$failed $t"
    tail -n 60 "$work/$t.log"
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$work/$t.log" || true
done

if [ -n "$failed" ]; then
  echo "fuzzing found problems in:$failed (inputs in $work/artifacts)"
  exit 1
fi
echo "every fuzz target ran ${seconds}s with no finding"
