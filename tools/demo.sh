#!/bin/sh
# The typical road of a program through the tools, on a fresh disk, in a
# folder of its own: store three files, clean, extract, strip, wrap into D88,
# list the sector IDs, split back, and check that nothing changed on the way;
# then store a file straight into the D88 (lifting its write protection and
# putting it back), extract it from there, and check the D88 still lists
# cleanly.
# Usage: BIN=<folder of the built tools> sh tools/demo.sh <work folder>
set -eu
: "${BIN:?BIN must name the folder of the built tools}"
work=${1:?usage: demo.sh <work folder>}
rm -rf "$work"
mkdir -p "$work"
cd "$work"
PATH="$BIN:$PATH"

# Shows a command as it would be typed, then runs it.
step() {
  printf '\n$'
  for a in "$@"; do
    case $a in *' '*) printf ' "%s"' "$a" ;; *) printf ' %s' "$a" ;; esac
  done
  printf '\n'
  "$@"
}

# True when the tool was built: the newer tools' steps are left out without them.
has() {
  [ -x "$BIN/$1" ]
}

# Three host files: a machine-language program, a text and a BASIC program.
printf '\076\001\323\010\311' > PROG.BIN            # five bytes of machine code
i=0; while [ $i -lt 300 ]; do printf 'line %03d of the notes\r\n' $i; i=$((i + 1)); done > NOTES.TXT
printf '10 PRINT "HELLO"\r\n20 GOTO 10\r\n' > HELLO.BAS

step dskformat WORK.2D
step dskput WORK.2D PROG.BIN "PROG  BIN" C000
step dskput WORK.2D NOTES.TXT "NOTES TXT" -a
step dskput WORK.2D HELLO.BAS "HELLO BAS" -b
step dskclean WORK.2D

mkdir out
cd out
step dskget ../WORK.2D
step hdrstrip PROG__.BIN
cmp PROG__.BIN ../PROG.BIN
echo "PROG__.BIN, stripped, equals PROG.BIN"
cd ..

step imgconv -d88 WORK.2D MYDISK
printf '\n$ trkdump WORK.D88 | head -20\n'
trkdump WORK.D88 > TRACKS.TXT
head -20 TRACKS.TXT
step imgconv -2d WORK.D88
cmp WORK.2D0 WORK.2D
echo "WORK.2D0, split back from WORK.D88, equals WORK.2D byte for byte"

# The D88 in place. imgconv made it write-protected: a store into it is
# refused before anything is written.
i=0; while [ $i -lt 16 ]; do printf 'memo line %02d, stored in place.\r\n' $i; i=$((i + 1)); done > MEMO.TXT
cp WORK.D88 KEPT.D88
if has dskprotect; then step dskprotect WORK.D88; fi
if step dskput WORK.D88 MEMO.TXT "MEMO  TXT" -a 2>&1; then
  echo "demo: dskput stored into a write-protected D88" >&2
  exit 1
fi
cmp WORK.D88 KEPT.D88
echo "WORK.D88 is refused while write-protected, and unchanged byte for byte"

if has dskprotect; then
  step dskprotect WORK.D88 off
  step dskput WORK.D88 MEMO.TXT "MEMO  TXT" -a
  # The 2D road gives the same sectors: the same store into the 2D image.
  cp WORK.2D ROAD.2D
  dskput ROAD.2D MEMO.TXT "MEMO  TXT" -a >/dev/null
  imgconv -2d WORK.D88 >/dev/null
  cmp WORK.2D0 ROAD.2D
  echo "WORK.D88 now holds, sector for sector, what the same store gives on the 2D image"
  mkdir out88
  cd out88
  step dskget ../WORK.D88
  cmp MEMO__.TXT ../MEMO.TXT
  cmp NOTES_.TXT ../out/NOTES_.TXT
  cmp HELLO_.BAS ../out/HELLO_.BAS
  echo "MEMO__.TXT, extracted from WORK.D88, equals MEMO.TXT; the older files are as before"
  cd ..
  step dskprotect WORK.D88 on
  cmp -n 688 WORK.D88 KEPT.D88
  echo "The D88 header (title, write protection, track table) is as imgconv wrote it"
  printf '\n$ trkdump WORK.D88 | grep -c "CRC Error"\n'
  trkdump WORK.D88 > TRACKS88.TXT 2> TRACKS88.ERR
  [ ! -s TRACKS88.ERR ] || { cat TRACKS88.ERR >&2; exit 1; }
  rm TRACKS88.ERR
  if grep -c "CRC Error" TRACKS88.TXT; then
    echo "demo: trkdump marks sectors of WORK.D88 as CRC errors" >&2
    exit 1
  fi
  echo "trkdump lists the $(grep -c '^Track' TRACKS88.TXT) tracks of WORK.D88 with no error"
fi

if has dskls; then step dskls WORK.2D WORK.D88; fi
if has dskcheck; then step dskcheck WORK.D88; fi
if has dskmap; then step dskmap WORK.D88; fi
echo
echo "The demo's files are in $(pwd)"
