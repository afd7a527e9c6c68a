#!/usr/bin/env bash
# Times every tool on a full 2D disk and on its D88 image, beside `cat IMAGE > OUT`
# and `cp IMAGE OUT` on the same input, and prints one table: median wall time,
# its ratio to cat (timed again right after each row, as the load of a shared
# machine drifts), peak RSS and its ratio to cat's, system calls, the reads
# and writes among them with the bytes they moved per call, the seeks, and the
# lock calls (flock and fcntl locks). dskget writes 20 host files where cat
# writes one, so a row of cp writing the same 20 files stands beside it as a
# yardstick; both write into an empty folder, as a disk is extracted. One
# more dskget row writes over the files of its previous run: each host file
# is written under a temporary name and renamed over the old one, and ext4
# starts writing a file out at once when it is renamed over another
# (auto_da_alloc), which costs dskget about 0.1 ms a file. cat and cp copy a
# file inside the kernel (copy_file_range); dd with 8 KB blocks shows what any
# copy through the program's own memory costs, beside the tools that have to
# look at the bytes.
#
# A collection of 1000 D88 images (copies of the full disk) is listed and
# checked in one call and in one call per image, beside cat reading the same
# files. mcopy (of mtools) extracting the same 20 files from a FAT disk image
# of the same size stands beside dskget as its peer. Each row names its goal
# in the table; below it each goal is set against its yardstick, met or
# missed by how much. A tool that is not in BUILD/bin loses its rows, with a
# note; so does a row whose command fails (mcopy when mtools is missing).
#
# Usage: bench/run.sh BUILD/bin [WORK-FOLDER]
#   BUILD/bin    folder of the built tools (nothing is built here)
#   WORK-FOLDER  where the disks and the outputs go (about 360 MB); a fresh
#                temporary folder when not given, removed at the end
#   RUNS=N       timed runs per command (default 200); the rows over the 1000
#                images take N/20 runs, at least 3
#   TIMER=loop   time with the plain loop even where hyperfine is installed
#
# It needs strace and /usr/bin/time, and uses hyperfine when it is there (a
# plain timing loop in bash otherwise), and mtools for the peer row. On Debian:
#   apt-get install hyperfine strace time mtools
set -euo pipefail

bin=${1:?usage: bench/run.sh BUILD/bin [WORK-FOLDER]}
bin=$(cd "$bin" && pwd)
runs=${RUNS:-200}
few=$((runs / 20 > 3 ? runs / 20 : 3))
for tool in dskformat dskput dskget dskclean hdrstrip imgconv trkdump; do
  [ -x "$bin/$tool" ] || { echo "bench: $bin/$tool is missing; build the tools first" >&2; exit 2; }
done
for tool in dskls dskcat dskcheck dskmap dskmerge dskdiff; do
  [ -x "$bin/$tool" ] || echo "bench: $tool is not in $bin; its rows are left out" >&2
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
# BASIC programs and texts; BIG is the 30 KB file that hdrstrip and dskcat get.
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
"$bin/dskformat" EMPTY.2D                      # what dskput stores the 20 files into in one call
hostfiles=$(for f in "${files[@]}"; do read -r name ext _ <<<"$f"; printf '../%s.%s ' "$name" "$ext"; done)
"$bin/imgconv" -d88 FULL.2D FULL >/dev/null   # FULL.D88, write-protected as imgconv makes it
# The writers get OPEN.D88, the same D88 with its protection lifted. Without
# dskprotect the flag byte (offset 26 of the D88 header) is cleared by hand.
cp FULL.D88 OPEN.D88
if [ -x "$bin/dskprotect" ]; then
  "$bin/dskprotect" OPEN.D88 off >/dev/null
else
  printf '\0' | dd of=OPEN.D88 bs=1 seek=26 conv=notrunc status=none
fi
# A D88 file that holds four disk images: memory stays the same, and only the
# chosen one is read.
cat FULL.D88 FULL.D88 FULL.D88 FULL.D88 > MULTI.D88
mkdir get x2d x88 d88 split clean put strip
cp FULL.2D d88/FULL.2D
cp FULL.D88 split/FULL.D88
(cd get && "$bin/dskget" ../FULL.2D >/dev/null)
cp get/BIG___.BIN BIG.ORIG                     # as dskget wrote it: header and whole sectors
# What creating the host files costs by itself: cp writes the same 20 files.
mkdir copies
extracted=$(cd get && for f in *; do printf 'get/%s ' "$f"; done)
# A collection: 1000 images in one folder, each a file of its own.
mkdir many
for i in 0 1 2 3 4 5 6 7 8 9; do
  tee many/IMG"$i"{0,1,2,3,4,5,6,7,8,9}{0,1,2,3,4,5,6,7,8,9}.D88 <FULL.D88 >/dev/null
done
collection=$(for f in many/*.D88; do printf '%s ' "$f"; done)
# Three reads of the full disk for dskmerge, each with a sector of its own
# read with a CRC error (status 0xB0 at byte 8 of the record), so that every
# sector is good in two reads at least and the merge ends clean; a copy of the
# first for dskdiff, which compares every sector and every file of the two.
mkdir merge
for k in 1 2 3; do
  cp FULL.D88 merge/READ$k.D88
  printf '\260' | dd of=merge/READ$k.D88 bs=1 seek=$((688 + (k * 5 * 16 + k - 1) * 272 + 8)) conv=notrunc status=none
done
cp merge/READ1.D88 merge/COPY1.D88
# The peer: a FAT disk image of the same 327680 bytes holding the 20 files as
# dskget writes them, for mcopy to extract.
mkdir fat
if command -v mformat >/dev/null && command -v mcopy >/dev/null; then
  MTOOLS_NO_VFAT=1 mformat -C -f 320 -i FAT.IMG :: && (cd get && mcopy -i ../FAT.IMG -- * ::) ||
    echo "bench: the FAT image for mcopy could not be made" >&2
else
  echo "bench: mtools is missing (apt-get install mtools); the mcopy row is left out" >&2
fi
echo "disk: ${#files[@]} files, $total bytes; FULL.2D $(wc -c <FULL.2D) bytes, FULL.D88 $(wc -c <FULL.D88) bytes," \
     "BIG___.BIN $(wc -c <BIG.ORIG) bytes; 1000 copies of FULL.D88; $timer, $runs runs ($few over the 1000)"

# ---- The commands ------------------------------------------------------------
# Each row: label | folder | what the row is compared with | runs (all, or few
# for the rows over the 1000 images) | prepare (not timed, before every run) |
# stdout (a file, or null) | the command. The targets below name their rows
# by label, so those labels are unique.
rows=(
  "cat FULL.2D > OUT|.|2d|all||OUT|cat FULL.2D"
  "cp FULL.2D OUT|.|2d|all||null|cp FULL.2D OUT"
  "dd bs=8192 (yardstick)|.|2d|all||null|dd if=FULL.2D of=OUT bs=8192 status=none"
  "dskget FULL.2D (whole disk)|x2d|2d|all|find . -type f -delete|null|$bin/dskget ../FULL.2D"
  "cp of its 20 files (yardstick)|.|2d|all|find copies -type f -delete|null|cp -t copies $extracted"
  "mcopy of the 20 files (peer)|fat|2d|all|find . -type f -delete|null|mcopy -n -i ../FAT.IMG \"::*\" ."
  "dskget -q FULL.2D (whole disk)|x2d|2d|all|find . -type f -delete|null|$bin/dskget -q ../FULL.2D"
  "dskput FULL.2D (10 KB file)|put|2d|all|cp ../FULL.2D PUT.2D|null|$bin/dskput PUT.2D ../TEN.BIN \"TEN   BIN\" C000"
  # The yardstick of a store of many files: the image and the files copied
  # once into one file (its label does not begin with cat: it is no input's cat row).
  "copy by cat: EMPTY.2D + 20 files|put|2d|all||OUT|cat ../EMPTY.2D $hostfiles"
  "dskput -b of 20 files, 1 call|put|2d|all|cp ../EMPTY.2D MANY.2D|null|$bin/dskput -b MANY.2D $hostfiles"
  "dskclean FULL.2D|clean|2d|all|cp ../FULL.2D CLEAN.2D|null|$bin/dskclean CLEAN.2D"
  "dskls FULL.2D > OUT|.|2d|all||OUT|$bin/dskls FULL.2D"
  "dskcat FULL.2D (30 KB file)|.|2d|all||OUT|$bin/dskcat FULL.2D \"BIG   BIN\""
  "imgconv -d88 FULL.2D|d88|2d|all||null|$bin/imgconv -d88 FULL.2D FULL"
  "cat FULL.D88 > OUT|.|d88|all||OUT|cat FULL.D88"
  "cp FULL.D88 OUT|.|d88|all||null|cp FULL.D88 OUT"
  "dd bs=8192 (yardstick)|.|d88|all||null|dd if=FULL.D88 of=OUT bs=8192 status=none"
  "imgconv -2d FULL.D88|split|d88|all||null|$bin/imgconv -2d FULL.D88"
  "trkdump FULL.D88 > /dev/null|.|d88|all||null|$bin/trkdump FULL.D88"
  "dskget FULL.D88 (whole disk)|x88|d88|all|find . -type f -delete|null|$bin/dskget ../FULL.D88"
  "dskget FULL.D88, files exist|x88|d88|all||null|$bin/dskget ../FULL.D88"
  "dskput FULL.D88 (10 KB file)|put|d88|all|cp ../OPEN.D88 PUT.D88|null|$bin/dskput PUT.D88 ../TEN.BIN \"TEN   BIN\" C000"
  "dskclean FULL.D88|clean|d88|all|cp ../OPEN.D88 CLEAN.D88|null|$bin/dskclean CLEAN.D88"
  "dskls FULL.D88 > OUT|.|d88|all||OUT|$bin/dskls FULL.D88"
  "dskls -l FULL.D88 > OUT|.|d88|all||OUT|$bin/dskls -l FULL.D88"
  "dskcat FULL.D88 (30 KB file)|.|d88|all||OUT|$bin/dskcat FULL.D88 \"BIG   BIN\""
  "dskls -n 3 of a 4-disk D88|.|d88|all||OUT|$bin/dskls -n 3 MULTI.D88"
  "dskcheck FULL.D88|.|d88|all||null|$bin/dskcheck FULL.D88"
  "dskmap FULL.D88 > OUT|.|d88|all||OUT|$bin/dskmap FULL.D88"
  "cat 3 reads > OUT|merge|reads|all||OUT|cat READ1.D88 READ2.D88 READ3.D88"
  "dskmerge of 3 reads|merge|reads|all|rm -f M.D88|null|$bin/dskmerge -o M.D88 READ1.D88 READ2.D88 READ3.D88"
  "cat 2 images > OUT|merge|pair|all||OUT|cat READ1.D88 COPY1.D88"
  "dskdiff of 2 images|merge|pair|all||null|$bin/dskdiff READ1.D88 COPY1.D88"
  "cat BIG___.BIN > OUT|strip|big|all||OUT|cat ../BIG.ORIG"
  "cp BIG___.BIN OUT|strip|big|all||null|cp ../BIG.ORIG OUT"
  "hdrstrip BIG___.BIN (30 KB)|strip|big|all|cp ../BIG.ORIG BIG___.BIN|null|$bin/hdrstrip BIG___.BIN"
  # One call per image as a script makes them at the least cost: find starts
  # each one itself, with no shell between.
  "cat 1000 images > /dev/null|.|many|few||null|cat $collection"
  "dskls 1000 images, 1 call|.|many|few||null|$bin/dskls $collection"
  "dskls, 1 call per image|.|many|few||null|find many -type f -exec $bin/dskls {} \\;"
  "dskcheck -q 1000 images|.|many|few||null|$bin/dskcheck -q $collection"
  "dskcheck -q, 1 call per image|.|many|few||null|find many -type f -exec $bin/dskcheck -q {} \\;"
)

# The targets: a row's median time at most LIMIT times its yardstick's
# ("cat" is the cat row of the row's own input), or its yardstick's time at
# least LIMIT times the row's (faster). Each time is first taken relative to
# the cat run beside it, so that a change of load between two rows does not
# count.
# Each: row | at-most or faster | yardstick | LIMIT
targets=(
  "dskget FULL.2D (whole disk)|at-most|mcopy of the 20 files (peer)|0.7"
  "dskget FULL.D88 (whole disk)|at-most|mcopy of the 20 files (peer)|0.7"
  "dskget FULL.2D (whole disk)|at-most|cat|1.3"
  "dskput FULL.2D (10 KB file)|at-most|cat|1.3"
  "dskput -b of 20 files, 1 call|at-most|copy by cat: EMPTY.2D + 20 files|1.3"
  "dskget -q FULL.2D (whole disk)|at-most|dskget FULL.2D (whole disk)|1.0"
  "dskclean FULL.2D|at-most|cat|1.3"
  "imgconv -d88 FULL.2D|at-most|cat|1.3"
  "imgconv -2d FULL.D88|at-most|cat|1.3"
  "trkdump FULL.D88 > /dev/null|at-most|cat|1.3"
  "hdrstrip BIG___.BIN (30 KB)|at-most|cat|1.3"
  "dskput FULL.D88 (10 KB file)|at-most|cat|1.3"
  "dskget FULL.D88 (whole disk)|at-most|cat|1.3"
  "dskclean FULL.D88|at-most|cat|1.3"
  "dskls FULL.2D > OUT|at-most|cat|1.3"
  "dskls FULL.D88 > OUT|at-most|cat|1.3"
  "dskls -l FULL.D88 > OUT|at-most|cat|1.3"
  "dskcat FULL.2D (30 KB file)|at-most|cat|1.3"
  "dskcat FULL.D88 (30 KB file)|at-most|cat|1.3"
  "dskmap FULL.D88 > OUT|at-most|cat|1.3"
  "dskmerge of 3 reads|at-most|cat|3"
  "dskdiff of 2 images|at-most|cat|2"
  "dskls 1000 images, 1 call|at-most|cat|0.5"
  "dskls 1000 images, 1 call|faster|dskls, 1 call per image|10"
  "dskcheck -q 1000 images|at-most|cat|1.0"
  "dskcheck -q 1000 images|faster|dskcheck -q, 1 call per image|10"
)

# Runs a row's command once in the current folder, with its stdout.
run_once() {  # out command...
  local out=$1
  shift
  if [ "$out" = null ]; then "$@" >/dev/null; else "$@" >"$out"; fi
}

# Median wall time of a row in seconds.
median_time() {  # n prepare out command
  local n=$1 prepare=$2 out=$3 cmd=$4
  local warmup=$((n < 10 ? 1 : 10))
  if [ $timer = hyperfine ]; then
    local args=(-N --style none --warmup "$warmup" --runs "$n" --export-csv "$work/times.csv")
    [ -n "$prepare" ] && args+=(--prepare "$prepare")
    if [ "$out" = null ]; then args+=(--output null); else args+=(--output "./$out"); fi
    hyperfine "${args[@]}" "$cmd" >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; return 1; }
    rm -f "$work/hyperfine.err"
    awk -F, 'NR == 2 { print $4 }' "$work/times.csv"
    rm -f "$work/times.csv"
  else
    local -a argv
    eval "argv=($cmd)"
    local i t0 t1
    for ((i = 0; i < n + warmup; i++)); do
      [ -n "$prepare" ] && eval "$prepare"
      t0=$EPOCHREALTIME
      run_once "$out" "${argv[@]}"
      t1=$EPOCHREALTIME
      [ $i -ge $warmup ] && echo "$t0 $t1"
    done | awk '{ print $2 - $1 }' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  fi
}

# Peak RSS in KB: the median of five runs (of the largest process, for the
# rows that start one process per image).
peak_rss() {  # prepare out command
  local prepare=$1 out=$2 cmd=$3 i
  local -a argv
  eval "argv=($cmd)"
  for i in 1 2 3 4 5; do
    [ -n "$prepare" ] && eval "$prepare"
    run_once "$out" /usr/bin/time -f %M -o "$work/rss.txt" "${argv[@]}"
    cat "$work/rss.txt"
  done | sort -n | sed -n 3p
  rm -f "$work/rss.txt"
}

# System calls of one run, of every process it starts: the total; the reads
# and writes (copy_file_range and the like included, which cat and cp use)
# and the bytes they moved per call; the seeks; the lock calls.
syscalls() {  # prepare out command
  local prepare=$1 out=$2 cmd=$3
  local -a argv
  eval "argv=($cmd)"
  [ -n "$prepare" ] && eval "$prepare"
  run_once "$out" strace -f -qq -o "$work/trace.txt" "${argv[@]}"
  awk '
    { sub(/^[0-9]+ +/, "") }   # the process id that -f puts before each call
    !/^[a-z_0-9]+\(/ { next }  # signals and resumed calls
    { calls++ }
    /^(read|write|pread64|pwrite64|readv|writev|copy_file_range|sendfile|splice)\(/ {
      rw++; n = $NF; if (n ~ /^[0-9]+$/) bytes += n
    }
    /^lseek\(/ { seeks++ }
    /^flock\(/ || /^fcntl\([0-9]+, F_(OFD_)?SETLKW?/ { locks++ }
    END { printf "%d %d %d %d %d\n", calls, rw, rw ? bytes / rw : 0, seeks, locks }' "$work/trace.txt"
  rm -f "$work/trace.txt"
}

# Runs a row once, untimed; false, with a note, when a tool is not built or
# the command fails, so that no row times a refusal.
row_works() {  # label prepare out command
  local label=$1 prepare=$2 out=$3 cmd=$4 word
  local -a argv
  eval "argv=($cmd)"
  for word in "${argv[@]}"; do
    case $word in
      "$bin"/*) [ -x "$word" ] || { echo "$label|${word##*/} is not built" >>"$work/skipped.txt"; return 1; } ;;
    esac
  done
  [ -n "$prepare" ] && eval "$prepare"
  if ! run_once "$out" "${argv[@]}" 2>"$work/row.err"; then
    echo "bench: \"$label\" failed, row left out: $(head -1 "$work/row.err")" >&2
    echo "$label|the command failed" >>"$work/skipped.txt"
    rm -f "$work/row.err"
    return 1
  fi
  rm -f "$work/row.err"
}

# The cat row of each input, which every other row on that input is timed
# beside.
declare -A yardstick
for row in "${rows[@]}"; do
  IFS='|' read -r label dir base many prepare out cmd <<<"$row"
  case $label in cat\ *) yardstick[$base]=$row ;; esac
done

: >"$work/skipped.txt"
printf '\n%-30s %9s %6s %7s %6s %8s %7s %8s %6s %6s  %s\n' "command" "median ms" "x cat" "RSS KB" "x cat" "syscalls" "r+w" "bytes/rw" "seeks" "locks" "goal"
for row in "${rows[@]}"; do
  IFS='|' read -r label dir base many prepare out cmd <<<"$row"
  (
    cd "$dir"
    row_works "$label" "$prepare" "$out" "$cmd" || exit 0
    if [ "$many" = few ]; then n=$few; else n=$runs; fi
    t=$(median_time "$n" "$prepare" "$out" "$cmd") || { echo "$label|the timer failed" >>"$work/skipped.txt"; exit 0; }
    # The machine's load drifts from row to row (other programs run beside
    # the benchmark): cat on the same input is timed again right after the
    # row, and the row's ratio is taken to that time.
    case $label in
      cat\ *) c=$t ;;
      *)
        IFS='|' read -r _ cdir _ _ cprepare cout ccmd <<<"${yardstick[$base]}"
        c=$(cd "$work/$cdir" && median_time "$n" "$cprepare" "$cout" "$ccmd")
        ;;
    esac
    rss=$(peak_rss "$prepare" "$out" "$cmd")
    read -r calls rw per seeks locks <<<"$(syscalls "$prepare" "$out" "$cmd")"
    echo "$label|$base|$t|$rss|$calls|$rw|$per|$seeks|$locks|$c"
  )
done > "$work/results.txt"

# Times are set against the cat run timed beside each row; peak memory, which
# the load does not move, against the cat row of the same input. Each row
# names its goals, from the targets.
printf '%s\n' "${targets[@]}" >"$work/targets.txt"
awk -F'|' -v targets="$work/targets.txt" '
  BEGIN {
    while ((getline line < targets) > 0) {
      split(line, f, "|")
      other = f[3]
      sub(/ .*/, "", other)
      if (f[3] ~ /per image/) other = "calls per image"
      g = f[2] == "at-most" ? "<= " f[4] "x " other : ">= " f[4] "x faster than " other
      if (f[1] in goal) g = goal[f[1]] ", " g
      goal[f[1]] = g
    }
  }
  { label[NR] = $1; base[NR] = $2; t[NR] = $3; rss[NR] = $4; calls[NR] = $5; rw[NR] = $6; per[NR] = $7
    seeks[NR] = $8; locks[NR] = $9; c[NR] = $10
    if ($1 ~ /^cat /) cat_rss[$2] = $4 }
  END {
    for (i = 1; i <= NR; i++)
      printf "%-30s %9.3f %6.2f %7d %6.2f %8d %7d %8d %6d %6d  %s\n", label[i], t[i] * 1000, t[i] / c[i],
             rss[i], rss[i] / cat_rss[base[i]], calls[i], rw[i], per[i], seeks[i], locks[i],
             (label[i] in goal) ? goal[label[i]] : "-" 
  }' "$work/results.txt"

printf '\n%-30s %s\n' "target" "result"
for target in "${targets[@]}"; do
  printf '%s\n' "$target"
done | awk -F'|' -v results="$work/results.txt" -v skipped="$work/skipped.txt" '
  BEGIN {
    while ((getline line < results) > 0) {
      split(line, f, "|"); t[f[1]] = f[3]; base[f[1]] = f[2]; c[f[1]] = f[10]
      if (f[1] ~ /^cat /) cat_row[f[2]] = f[1]
    }
    while ((getline line < skipped) > 0) { split(line, f, "|"); why[f[1]] = f[2] }
  }
  {
    row = $1; kind = $2; other = $3; limit = $4
    if (!(row in t)) { printf "%-30s left out: %s\n", row, (row in why) ? why[row] : "no such row"; next }
    if (other == "cat") other = cat_row[base[row]]
    if (!(other in t)) { printf "%-30s left out: %s\n", row, (other in why) ? other ": " why[other] : "no row " other; next }
    if (kind == "at-most") {
      r = (t[row] / c[row]) / (t[other] / c[other])
      verdict = r <= limit ? "met" : sprintf("missed by %.0f%%", (r / limit - 1) * 100)
      printf "%-30s %.2fx %s (at most %.1fx): %s\n", row, r, other, limit, verdict
    } else {
      r = (t[other] / c[other]) / (t[row] / c[row])
      verdict = r >= limit ? "met" : sprintf("missed by %.0f%%", (1 - r / limit) * 100)
      printf "%-30s %.1fx faster than %s (at least %gx): %s\n", row, r, other, limit, verdict
    }
  }'
