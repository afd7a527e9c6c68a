#!/usr/bin/env bash
# Times every tool on a full 2D disk and on its D88 image, beside `cat IMAGE > OUT`
# and `cp IMAGE OUT` on the same input, and prints one table: median wall time,
# its ratio to cat, peak RSS and its ratio to cat's, system calls, and the
# reads and writes among them with the bytes they moved per call. dskget writes
# 20 host files where cat writes one, so a row of cp writing the same 20 files
# stands beside it as a yardstick. cat and cp copy a file inside the kernel
# (copy_file_range); dd with 8 KB blocks shows what any copy through the
# program's own memory costs, beside the tools that have to look at the bytes.
#
# Usage: bench/run.sh BUILD/bin [WORK-FOLDER]
#   BUILD/bin    folder of the built tools (nothing is built here)
#   WORK-FOLDER  where the disk and the outputs go; a fresh temporary folder
#                when not given, removed at the end
#   RUNS=N       timed runs per command (default 200)
#   TIMER=loop   time with the plain loop even where hyperfine is installed
#
# It needs strace and /usr/bin/time, and uses hyperfine when it is there (a
# plain timing loop in bash otherwise). On Debian:
#   apt-get install hyperfine strace time
set -euo pipefail

bin=${1:?usage: bench/run.sh BUILD/bin [WORK-FOLDER]}
bin=$(cd "$bin" && pwd)
runs=${RUNS:-200}
for tool in dskformat dskput dskget dskclean hdrstrip imgconv trkdump; do
  [ -x "$bin/$tool" ] || { echo "bench: $bin/$tool is missing; build the tools first" >&2; exit 2; }
done
for prog in strace /usr/bin/time; do
  command -v "$prog" >/dev/null || { echo "bench: $prog is missing (apt-get install strace time)" >&2; exit 2; }
done
if [ "${TIMER:-}" = loop ]; then
  timer=loop
elif command -v hyperfine >/dev/null; then
  timer=hyperfine
else
  timer=loop
  echo "bench: hyperfine not found (apt-get install hyperfine); timing with a plain loop" >&2
fi

if [ $# -ge 2 ]; then
  work=$2
  rm -rf "$work"
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/disktools-bench-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"

# ---- The disk ----------------------------------------------------------------
# n bytes of a fixed pseudo-random sequence, the same on every machine.
bytes() {
  LC_ALL=C awk -v n="$1" -v x="$2" 'BEGIN {
    for (i = 0; i < n; i++) { x = (x * 69069 + 1) % 4294967296; printf "%c", int(x / 16777216) }
  }'
}
# n bytes of CR LF text lines.
text() {
  LC_ALL=C awk -v n="$1" 'BEGIN {
    s = ""; for (i = 0; length(s) < n; i++) s = s sprintf("%05d PRINT \"LINE %05d OF THE LISTING\"\r\n", i * 10, i)
    printf "%s", substr(s, 1, n)
  }'
}

# 20 files, 250 KB in all: machine-language programs (with their load header),
# BASIC programs and texts; BIG is the 30 KB file that hdrstrip gets.
#        name   ext  kind  size
files=(  "BIG    BIN C000  30000"
         "GAME   BAS -b    20000"  "NOTES  TXT -a    9000"   "LOADER BIN 8000  1500"
         "MAZE   BAS -b    12000"  "README TXT -a    6000"   "SOUND  BIN 9000  14000"
         "CHESS  BAS -b    20000"  "MANUAL TXT -a    22000"  "FONT   BIN A000  8192"
         "STAR   BAS -b    11000"  "LIST   TXT -a    7000"   "MON    BIN F000  4000"
         "TREK   BAS -b    15000"  "HELP   TXT -a    5000"   "GRAPH  BIN 9800  12000"
         "ADV    BAS -b    17000"  "DATA   TXT -a    10000"  "PATCH  BIN D000  3000"
         "LAST   BAS -b    23300" )
"$bin/dskformat" FULL.2D
seed=1
total=0
for f in "${files[@]}"; do
  read -r name ext kind size <<<"$f"
  host="$name.$ext"
  case $kind in
    -a) text "$size" > "$host" ;;
    *) bytes "$size" "$seed" > "$host" ;;
  esac
  internal=$(printf '%-6s%-3s' "$name" "$ext")
  "$bin/dskput" FULL.2D "$host" "$internal" "$kind"
  seed=$((seed + 1))
  total=$((total + size))
done
bytes 10000 99 > TEN.BIN                      # what dskput stores in the benchmark
"$bin/imgconv" -d88 FULL.2D FULL >/dev/null   # FULL.D88
mkdir get d88 split clean put strip
cp FULL.2D d88/FULL.2D
cp FULL.D88 split/FULL.D88
(cd get && "$bin/dskget" ../FULL.2D >/dev/null)
cp get/BIG___.BIN BIG.ORIG                     # as dskget wrote it: header and whole sectors
# What creating the host files costs by itself: cp writes the same 20 files.
mkdir copies
extracted=$(cd get && for f in *; do printf 'get/%s ' "$f"; done)
echo "disk: ${#files[@]} files, $total bytes; FULL.2D $(wc -c <FULL.2D) bytes, FULL.D88 $(wc -c <FULL.D88) bytes," \
     "BIG___.BIN $(wc -c <BIG.ORIG) bytes; $timer, $runs runs"

# ---- The commands ------------------------------------------------------------
# Each row: label | folder | what the row is compared with | prepare (not timed,
# before every run) | stdout (a file, or null) | the command.
rows=(
  "cat FULL.2D > OUT|.|2d||OUT|cat FULL.2D"
  "cp FULL.2D OUT|.|2d||null|cp FULL.2D OUT"
  "dd bs=8192 (yardstick)|.|2d||null|dd if=FULL.2D of=OUT bs=8192 status=none"
  "dskget FULL.2D (whole disk)|get|2d||null|$bin/dskget ../FULL.2D"
  "cp of its 20 files (yardstick)|.|2d||null|cp -t copies $extracted"
  "dskput (10 KB file)|put|2d|cp ../FULL.2D PUT.2D|null|$bin/dskput PUT.2D ../TEN.BIN \"TEN   BIN\" C000"
  "dskclean FULL.2D|clean|2d|cp ../FULL.2D CLEAN.2D|null|$bin/dskclean CLEAN.2D"
  "imgconv -d88 FULL.2D|d88|2d||null|$bin/imgconv -d88 FULL.2D FULL"
  "cat FULL.D88 > OUT|.|d88||OUT|cat FULL.D88"
  "cp FULL.D88 OUT|.|d88||null|cp FULL.D88 OUT"
  "dd bs=8192 (yardstick)|.|d88||null|dd if=FULL.D88 of=OUT bs=8192 status=none"
  "imgconv -2d FULL.D88|split|d88||null|$bin/imgconv -2d FULL.D88"
  "trkdump FULL.D88 > /dev/null|.|d88||null|$bin/trkdump FULL.D88"
  "cat BIG___.BIN > OUT|strip|big||OUT|cat ../BIG.ORIG"
  "cp BIG___.BIN OUT|strip|big||null|cp ../BIG.ORIG OUT"
  "hdrstrip BIG___.BIN (30 KB)|strip|big|cp ../BIG.ORIG BIG___.BIN|null|$bin/hdrstrip BIG___.BIN"
)

# Runs a row's command once in the current folder, with its stdout.
run_once() {  # out command...
  local out=$1
  shift
  if [ "$out" = null ]; then "$@" >/dev/null; else "$@" >"$out"; fi
}

# Median wall time of a row in seconds.
median_time() {  # prepare out command
  local prepare=$1 out=$2 cmd=$3
  if [ $timer = hyperfine ]; then
    local args=(-N --style none --warmup 10 --runs "$runs" --export-csv times.csv)
    [ -n "$prepare" ] && args+=(--prepare "$prepare")
    if [ "$out" = null ]; then args+=(--output null); else args+=(--output "./$out"); fi
    hyperfine "${args[@]}" "$cmd" >/dev/null 2>hyperfine.err || { cat hyperfine.err >&2; return 1; }
    rm -f hyperfine.err
    awk -F, 'NR == 2 { print $4 }' times.csv
    rm -f times.csv
  else
    local -a argv
    eval "argv=($cmd)"
    local i t0 t1
    for ((i = 0; i < runs + 10; i++)); do
      [ -n "$prepare" ] && eval "$prepare"
      t0=$EPOCHREALTIME
      run_once "$out" "${argv[@]}"
      t1=$EPOCHREALTIME
      [ $i -ge 10 ] && echo "$t0 $t1"
    done | awk '{ print $2 - $1 }' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  fi
}

# Peak RSS in KB: the median of five runs.
peak_rss() {  # prepare out command
  local prepare=$1 out=$2 cmd=$3 i
  local -a argv
  eval "argv=($cmd)"
  for i in 1 2 3 4 5; do
    [ -n "$prepare" ] && eval "$prepare"
    run_once "$out" /usr/bin/time -f %M -o rss.txt "${argv[@]}"
    cat rss.txt
  done | sort -n | sed -n 3p
  rm -f rss.txt
}

# System calls of one run: the total; the reads and writes (copy_file_range and
# the like included, which cat and cp use) and the bytes they moved per call;
# the seeks.
syscalls() {  # prepare out command
  local prepare=$1 out=$2 cmd=$3
  local -a argv
  eval "argv=($cmd)"
  [ -n "$prepare" ] && eval "$prepare"
  run_once "$out" strace -qq -o trace.txt "${argv[@]}"
  awk '
    { calls++ }
    /^(read|write|pread64|pwrite64|readv|writev|copy_file_range|sendfile|splice)\(/ {
      rw++; n = $NF; if (n ~ /^[0-9]+$/) bytes += n
    }
    /^lseek\(/ { seeks++ }
    END { printf "%d %d %d %d\n", calls, rw, rw ? bytes / rw : 0, seeks }' trace.txt
  rm -f trace.txt
}

printf '\n%-30s %9s %6s %7s %6s %8s %7s %8s %6s\n' "command" "median ms" "x cat" "RSS KB" "x cat" "syscalls" "r+w" "bytes/rw" "seeks"
for row in "${rows[@]}"; do
  IFS='|' read -r label dir base prepare out cmd <<<"$row"
  (
    cd "$dir"
    t=$(median_time "$prepare" "$out" "$cmd")
    rss=$(peak_rss "$prepare" "$out" "$cmd")
    read -r calls rw per seeks <<<"$(syscalls "$prepare" "$out" "$cmd")"
    echo "$label|$base|$t|$rss|$calls|$rw|$per|$seeks"
  )
done > "$work/results.txt"

# The cat row of each input is the yardstick of the rows on that input.
awk -F'|' '
  { label[NR] = $1; base[NR] = $2; t[NR] = $3; rss[NR] = $4; calls[NR] = $5; rw[NR] = $6; per[NR] = $7; seeks[NR] = $8
    if ($1 ~ /^cat /) { cat_t[$2] = $3; cat_rss[$2] = $4 } }
  END {
    for (i = 1; i <= NR; i++)
      printf "%-30s %9.3f %6.2f %7d %6.2f %8d %7d %8d %6d\n", label[i], t[i] * 1000, t[i] / cat_t[base[i]],
             rss[i], rss[i] / cat_rss[base[i]], calls[i], rw[i], per[i], seeks[i]
  }' "$work/results.txt"
