#!/usr/bin/env bash
# Times every tool beside its floor: the least the host itself spends on the
# same work. A row that reads one image stands beside `cat IMAGE > OUT`; a row
# that makes host files beside floor_files making the same files whole the way
# the tools make them (an unnamed file linked into place); a row that replaces
# files beside floor_files -r replacing them (linked under a temporary name and
# renamed over); the rows over a collection beside `cat` of its files (dsksum
# beside sha1sum of them, the rows over 800 zip files of one D88 each beside
# `unzip -p` of them). Each row
# and its floor run in turn, PAIRS pairs of them (the order swapped every other
# pair, by bench/pair), so that a change of the machine's load hits both; the
# table gives each row's median time, its floor's, the median of the pairs'
# ratios and their interquartile range, and the goal the ratio is held to.
# Beside the times: peak RSS, system calls, the reads and writes among them
# with the bytes they moved per call, the seeks and the lock calls of one run.
# Last, peak memory over 1000 and over 10000 images (hard links of one file)
# for the tools that take many images: it must not grow with their number.
#
# Usage: bench/run.sh BUILD/bin [WORK-FOLDER]
#   BUILD/bin    folder of the built tools and of the bench's own programs
#                (pair, floor_files, editor_save: `cmake --build BUILD`
#                makes them)
#   WORK-FOLDER  where the disks and the outputs go (about 360 MB); a fresh
#                temporary folder when not given, removed at the end
#   PAIRS=N      pairs of each row and its floor (default and least 20)
#   ROWS=PATTERN only the rows whose command (the table's first column)
#                matches PATTERN, an extended regular expression of bash's
#                =~ (ROWS=mount: the mount's rows); the memory rows are then
#                left out
#
# It needs strace and /usr/bin/time, and mtools for the peer row. On Debian:
#   apt-get install strace time mtools zip unzip
set -euo pipefail

bin=${1:?usage: bench/run.sh BUILD/bin [WORK-FOLDER]}
bin=$(cd "$bin" && pwd)
pairs=${PAIRS:-20}
[ "$pairs" -ge 20 ] 2>/dev/null || pairs=20
for prog in pair floor_files editor_save; do
  [ -x "$bin/$prog" ] || { echo "bench: $bin/$prog is missing; build the bench's programs first" >&2; exit 2; }
done
for tool in dskformat dskput dskget dskclean hdrstrip imgconv trkdump; do
  [ -x "$bin/$tool" ] || { echo "bench: $bin/$tool is missing; build the tools first" >&2; exit 2; }
done
for tool in dskls dskcat dskcheck dskmap dsksum dskmerge dskdiff; do
  [ -x "$bin/$tool" ] || echo "bench: $tool is not in $bin; its rows are left out" >&2
done
for prog in strace /usr/bin/time; do
  command -v "$prog" >/dev/null || { echo "bench: $prog is missing (apt-get install strace time)" >&2; exit 2; }
done

if [ $# -ge 2 ]; then
  work=$2
  rm -rf "$work"
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/disktools-bench-XXXXXX")
  remove_work=yes
fi
# At the end: the mount's folder unmounted, the work folder removed when it
# is a temporary one.
mounted=no
finish() {
  [ "$mounted" = no ] || "$bin/dskmount" -u "$work/mnt" 2>/dev/null || true
  [ "${remove_work:-no}" = no ] || rm -rf "$work"
}
trap finish EXIT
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
     "BIG___.BIN $(wc -c <BIG.ORIG) bytes; 1000 copies of FULL.D88; $pairs pairs a row"

# The same disk in 800 zip files of one D88 each, read in place, beside unzip
# writing every member to standard output.
mkdir zips
if command -v zip >/dev/null; then
  zip -q ONE.zip FULL.D88
  for i in 0 1 2 3 4 5 6 7; do
    tee zips/Z"$i"{0,1,2,3,4,5,6,7,8,9}{0,1,2,3,4,5,6,7,8,9}.zip <ONE.zip >/dev/null
  done
else
  echo "bench: zip is missing (apt-get install zip unzip); the rows over zip files are left out" >&2
fi
zipped=$(for f in zips/*.zip; do printf '%s ' "$f"; done)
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
# The mount: FULL.2D's copy on the folder mnt, for the rows of programs
# working through it; unmounted at the end. Without FUSE its rows are left out.
mkdir mnt mcopies saves
cp FULL.2D MOUNT.2D
if [ -x "$bin/dskmount" ] && "$bin/dskmount" MOUNT.2D mnt 2>"$work/mount.err"; then
  mounted=yes
else
  echo "bench: the disk cannot be mounted ($(head -1 "$work/mount.err" 2>/dev/null)); the mount rows are left out" >&2
fi
rm -f "$work/mount.err"
mountfiles=$(cd mnt && for f in *; do printf 'mnt/%s ' "$f"; done)

# The floors' inputs: the names and sizes of the 20 files dskget makes, and
# the size hdrstrip leaves of BIG___.BIN.
made=$(cd get && for f in *; do printf '%s %s ' "$f" "$(wc -c <"$f")"; done)
mkdir floor2d floor88 floorr floor1 floord88 floor2d0 stripped
cp BIG.ORIG stripped/BIG___.BIN
(cd stripped && "$bin/hdrstrip" BIG___.BIN >/dev/null) || echo "bench: hdrstrip did not strip BIG___.BIN" >&2
strip_size=$(wc -c <stripped/BIG___.BIN)
(cd floorr && "$bin/floor_files" ../FULL.D88 . $made)
# 10000 images for the memory rows: hard links of the 1000, ten times over.
mkdir many10k
for i in 0 1 2 3 4 5 6 7 8 9; do
  for f in many/*.D88; do b=${f#many/}; ln "$f" "many10k/$i$b"; done
done
collection10k=$(for f in many10k/*.D88; do printf '%s ' "$f"; done)

# ---- The floors --------------------------------------------------------------
# Each: folder | prepare (not timed, before every run) | stdout (a file, or
# null) | the command.
declare -A floors=(
  [cat-2d]=".||OUT|cat FULL.2D"
  [cat-d88]=".||OUT|cat FULL.D88"
  [cat-big]="strip||OUT|cat ../BIG.ORIG"
  [cat-many]=".||null|cat $collection"
  [make-20-2d]="floor2d|find . -type f -delete|null|$bin/floor_files ../FULL.2D . $made"
  [make-20-d88]="floor88|find . -type f -delete|null|$bin/floor_files ../FULL.D88 . $made"
  [replace-20]="floorr||null|$bin/floor_files -r ../FULL.D88 . $made"
  [replace-1]="floor1|cp ../BIG.ORIG BIG___.BIN|null|$bin/floor_files -r ../BIG.ORIG . BIG___.BIN $strip_size"
  # imgconv replaces its output of an earlier run: one file of a D88's or of
  # a 2D image's size, replaced.
  [replace-d88]="floord88||null|$bin/floor_files -r ../FULL.D88 . FULL.D88 348848"
  [replace-2d]="floor2d0||null|$bin/floor_files -r ../FULL.2D . FULL.2D0 327680"
  [cat-20-files]="put||OUT|cat ../EMPTY.2D $hostfiles"
  [dskls-1-call]=".||null|$bin/dskls $collection"
  [dskcheck-1-call]=".||null|$bin/dskcheck -q $collection"
  # dsksum's default output hashes each file (CRC32, SHA-1) and the content of
  # its disk image (a second SHA-1): sha1sum of the same files is its floor.
  [sha1sum-many]=".||null|sha1sum $collection"
  [unzip-zips]=".||null|unzip -p \"zips/*.zip\""
  [cat-3-reads]="merge||OUT|cat READ1.D88 READ2.D88 READ3.D88"
  [cat-2-images]="merge||OUT|cat READ1.D88 COPY1.D88"
  # The mount's rows stand beside the tools that do the same work.
  [dskls-2d]=".||OUT|$bin/dskls FULL.2D"
  [dskget-q-2d]="x2d|find . -type f -delete|null|$bin/dskget -q ../FULL.2D"
  [dskput-2d]="put|cp ../FULL.2D PUT.2D|null|$bin/dskput PUT.2D ../TEN.BIN \"TEN   BIN\" C000"
)

# ---- The rows ----------------------------------------------------------------
# Each: label | folder | floor | goal (<=X: the median ratio to the floor at
# most X; >=X: at least X, for a floor that is the faster way; - none) |
# prepare | stdout | the command.
rows=(
  "cp FULL.2D OUT|.|cat-2d|-||null|cp FULL.2D OUT"
  "dd bs=8192 (yardstick)|.|cat-2d|-||null|dd if=FULL.2D of=OUT bs=8192 status=none"
  "dskget FULL.2D (whole disk)|x2d|make-20-2d|<=1.15|find . -type f -delete|null|$bin/dskget ../FULL.2D"
  "cp of its 20 files (yardstick)|.|make-20-2d|-|find copies -type f -delete|null|cp -t copies $extracted"
  "mcopy of the 20 files (peer)|fat|make-20-2d|-|find . -type f -delete|null|mcopy -n -i ../FAT.IMG \"::*\" ."
  "dskget -q FULL.2D (whole disk)|x2d|make-20-2d|<=1.15|find . -type f -delete|null|$bin/dskget -q ../FULL.2D"
  "dskput FULL.2D (10 KB file)|put|cat-2d|<=1.3|cp ../FULL.2D PUT.2D|null|$bin/dskput PUT.2D ../TEN.BIN \"TEN   BIN\" C000"
  "dskput -b of 20 files, 1 call|put|cat-20-files|<=1.3|cp ../EMPTY.2D MANY.2D|null|$bin/dskput -b MANY.2D $hostfiles"
  "dskclean FULL.2D|clean|cat-2d|<=1.3|cp ../FULL.2D CLEAN.2D|null|$bin/dskclean CLEAN.2D"
  "dskls FULL.2D > OUT|.|cat-2d|<=1.3||OUT|$bin/dskls FULL.2D"
  "dskcat FULL.2D (30 KB file)|.|cat-2d|<=1.3||OUT|$bin/dskcat FULL.2D \"BIG   BIN\""
  "imgconv -d88 FULL.2D|d88|replace-d88|<=1.3||null|$bin/imgconv -d88 FULL.2D FULL"
  "cp FULL.D88 OUT|.|cat-d88|-||null|cp FULL.D88 OUT"
  "imgconv -2d FULL.D88|split|replace-2d|<=1.3||null|$bin/imgconv -2d FULL.D88"
  "trkdump FULL.D88 > /dev/null|.|cat-d88|<=1.3||null|$bin/trkdump FULL.D88"
  "dskget FULL.D88 (whole disk)|x88|make-20-d88|<=1.15|find . -type f -delete|null|$bin/dskget ../FULL.D88"
  "dskget FULL.D88, files exist|x88|replace-20|<=1.3||null|$bin/dskget ../FULL.D88"
  "dskput FULL.D88 (10 KB file)|put|cat-d88|<=1.3|cp ../OPEN.D88 PUT.D88|null|$bin/dskput PUT.D88 ../TEN.BIN \"TEN   BIN\" C000"
  "dskclean FULL.D88|clean|cat-d88|<=1.3|cp ../OPEN.D88 CLEAN.D88|null|$bin/dskclean CLEAN.D88"
  "dskls FULL.D88 > OUT|.|cat-d88|<=1.3||OUT|$bin/dskls FULL.D88"
  "dskls -l FULL.D88 > OUT|.|cat-d88|<=1.3||OUT|$bin/dskls -l FULL.D88"
  "dskcat FULL.D88 (30 KB file)|.|cat-d88|<=1.3||OUT|$bin/dskcat FULL.D88 \"BIG   BIN\""
  "dskls -n 3 of a 4-disk D88|.|cat-d88|<=1.3||OUT|$bin/dskls -n 3 MULTI.D88"
  "dskcheck FULL.D88|.|cat-d88|<=1.3||null|$bin/dskcheck FULL.D88"
  "dskmap FULL.D88 > OUT|.|cat-d88|<=1.3||OUT|$bin/dskmap FULL.D88"
  "cp BIG___.BIN OUT|strip|cat-big|-||null|cp ../BIG.ORIG OUT"
  "hdrstrip BIG___.BIN (30 KB)|strip|replace-1|<=1.3|cp ../BIG.ORIG BIG___.BIN|null|$bin/hdrstrip BIG___.BIN"
  "dskls 1000 images, 1 call|.|cat-many|<=1.0||null|$bin/dskls $collection"
  "dskcheck -q 1000 images|.|cat-many|<=1.15||null|$bin/dskcheck -q $collection"
  "dsksum 1000 images, 1 call|.|sha1sum-many|<=1.2||null|$bin/dsksum $collection"
  "dskmerge of 3 reads|merge|cat-3-reads|<=3.0|rm -f M.D88|null|$bin/dskmerge -o M.D88 READ1.D88 READ2.D88 READ3.D88"
  "dskdiff of 2 images|merge|cat-2-images|<=2.0||null|$bin/dskdiff READ1.D88 COPY1.D88"
  "dskls 800 zip files, 1 call|.|unzip-zips|<=2.0||null|$bin/dskls $zipped"
  "dskcheck -q 800 zip files|.|unzip-zips|<=2.0||null|$bin/dskcheck -q $zipped"
  # Programs working through the mount, against the tools doing the same: a
  # listing, a copy of every file out, and a save as an editor that is
  # already running makes it (editor_save: the new bytes under a temporary
  # name beside the file, fsync, close, a rename over it): one small program
  # doing only the save, as the editor's save is no program start, where a
  # shell running cp and mv timed mostly the start of three programs. The
  # same programs on a plain folder show what the mount itself costs: ls and
  # cp start as dynamically linked programs.
  "ls -l of the mount > OUT|.|dskls-2d|<=2.0||OUT|ls -l mnt"
  "ls -l of a plain folder > OUT|.|dskls-2d|-||OUT|ls -l get"
  "cp of every file out of the mount|.|dskget-q-2d|<=2.0|find mcopies -type f -delete|null|cp -t mcopies $mountfiles"
  "cp of the files of a plain folder|.|dskget-q-2d|-|find copies -type f -delete|null|cp -t copies $extracted"
  "editor's save of 10 KB, mount|.|dskput-2d|<=2.0||null|$bin/editor_save TEN.BIN mnt/TEN___.BIN"
  "editor's save, plain folder|.|dskput-2d|-||null|$bin/editor_save TEN.BIN saves/TEN___.BIN"
  # One call per image as a script makes them at the least cost: find starts
  # each one itself, with no shell between; its floor is the one call.
  "dskls, 1 call per image|.|dskls-1-call|>=10||null|find many -type f -exec $bin/dskls {} \\;"
  "dskcheck -q, 1 call per image|.|dskcheck-1-call|>=10||null|find many -type f -exec $bin/dskcheck -q {} \\;"
)

if [ "$mounted" = no ]; then
  kept=()
  for row in "${rows[@]}"; do case $row in *mount*) ;; *) kept+=("$row") ;; esac; done
  rows=("${kept[@]}")
fi
if [ -n "${ROWS:-}" ]; then
  kept=()
  for row in "${rows[@]}"; do [[ ${row%%|*} =~ $ROWS ]] && kept+=("$row"); done
  [ ${#kept[@]} -gt 0 ] || { echo "bench: no row matches ROWS=$ROWS" >&2; exit 2; }
  rows=("${kept[@]}")
fi

# The tools that take many images, for the memory rows: label | command
# over the 1000 | the same over the 10000.
memory=(
  "dskls|$bin/dskls $collection|$bin/dskls $collection10k"
  "dskcheck -q|$bin/dskcheck -q $collection|$bin/dskcheck -q $collection10k"
  "dskmap|$bin/dskmap $collection|$bin/dskmap $collection10k"
  "dsksum|$bin/dsksum $collection|$bin/dsksum $collection10k"
)

# Runs a command once in the current folder, with its stdout.
run_once() {  # out command...
  local out=$1
  shift
  if [ "$out" = null ]; then "$@" >/dev/null; else "$@" >"$out"; fi
}

# Peak RSS in KB: the median of five runs (of the largest process, for the
# rows that start one process per image).
peak_rss() {  # prepare out command
  local prepare=$1 out=$2 cmd=$3 i
  local -a argv
  eval "argv=($cmd)"
  for i in 1 2 3 4 5; do
    [ -n "$prepare" ] && eval "$prepare"
    run_once "$out" /usr/bin/time -f %M -o "$work/rss.txt" "${argv[@]}" 2>/dev/null || true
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

: >"$work/skipped.txt"
: >"$work/results.txt"
for row in "${rows[@]}"; do
  IFS='|' read -r label dir floor goal prepare out cmd <<<"$row"
  IFS='|' read -r fdir fprepare fout fcmd <<<"${floors[$floor]}"
  (cd "$dir" && row_works "$label" "$prepare" "$out" "$cmd") || continue
  (cd "$fdir" && row_works "$floor" "$fprepare" "$fout" "$fcmd") || { echo "$label|its floor $floor failed" >>"$work/skipped.txt"; continue; }
  eval "argv=($cmd)"
  eval "fargv=($fcmd)"
  timing=$("$bin/pair" -n "$pairs" -c "$dir" -C "$fdir" -o "$out" -O "$fout" -p "$prepare" -P "$fprepare" \
           "${argv[@]}" -- "${fargv[@]}") || { echo "$label|the timer failed" >>"$work/skipped.txt"; continue; }
  rss=$(cd "$dir" && peak_rss "$prepare" "$out" "$cmd")
  read -r calls rw per seeks locks <<<"$(cd "$dir" && syscalls "$prepare" "$out" "$cmd")"
  echo "$label|$floor|$goal|$timing|$rss|$calls|$rw|$per|$seeks|$locks" >>"$work/results.txt"
done

printf '\n%-32s %9s %-16s %9s %6s %13s %7s %8s %7s %8s %5s %5s  %s\n' "command" "median ms" "floor" "floor ms" \
  "ratio" "IQR" "RSS KB" "syscalls" "r+w" "bytes/rw" "seeks" "locks" "goal"
awk -F'|' '{
  split($4, t, " ")
  verdict = "-"
  if ($3 ~ /^<=/) { limit = substr($3, 3) + 0; verdict = t[3] <= limit ? "met" : sprintf("missed by %.0f%%", (t[3] / limit - 1) * 100) }
  if ($3 ~ /^>=/) { limit = substr($3, 3) + 0; verdict = t[3] >= limit ? "met" : sprintf("missed by %.0f%%", (1 - t[3] / limit) * 100) }
  goal = $3 == "-" ? "-" : $3 "x: " verdict
  printf "%-32s %9.3f %-16s %9.3f %6.2f %6.2f-%-6.2f %7d %8d %7d %8d %5d %5d  %s\n", $1, t[1] * 1000, $2, t[2] * 1000,
         t[3], t[4], t[5], $5, $6, $7, $8, $9, $10, goal
}' "$work/results.txt"

# Memory over many images: each tool over 1000 and over 10000 images beside
# cat over the same. The argument list itself grows with the images (cat's
# growth is that alone); a tool may hold one copy of each image's name beside
# it, and nothing of the disks it has read: at most 128 bytes an image more
# than cat's growth.
if [ -z "${ROWS:-}" ]; then
  cat_small=$(peak_rss "" null "cat $collection")
  cat_large=$(peak_rss "" null "cat $collection10k")
  printf '\n%-14s %14s %15s %16s  %s\n' "memory" "1000 images KB" "10000 images KB" "bytes/image more" "goal"
  printf '%-14s %14d %15d %16s  %s\n' "cat (floor)" "$cat_small" "$cat_large" "-" "-"
  for m in "${memory[@]}"; do
    IFS='|' read -r label cmd cmd10k <<<"$m"
    row_works "$label over 1000" "" null "$cmd" || { printf '%-14s left out\n' "$label"; continue; }
    small=$(peak_rss "" null "$cmd")
    large=$(peak_rss "" null "$cmd10k")
    awk -v l="$label" -v s="$small" -v b="$large" -v cs="$cat_small" -v cb="$cat_large" 'BEGIN {
      more = ((b - s) - (cb - cs)) * 1024 / 9000
      printf "%-14s %14d %15d %16d  <= 128: %s\n", l, s, b, more, more <= 128 ? "met" : "missed" }'
  done
fi

if [ -s "$work/skipped.txt" ]; then
  echo
  awk -F'|' '{ printf "left out: %s: %s\n", $1, $2 }' "$work/skipped.txt"
fi
