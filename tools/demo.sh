#!/bin/sh
# The typical road of a program through the tools, on a fresh disk, in a
# folder of its own: store three files, clean, extract, strip, wrap into D88,
# list the sector IDs, split back, and check that nothing changed on the way.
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
echo
echo "The demo's files are in $(pwd)"
