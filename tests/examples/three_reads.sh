#!/bin/sh
# Three damaged reads of one disk, as a failing drive gives them, merged back
# into the disk: the worked example of dskmerge. Each read is the disk's D88
# file with other sectors damaged the way a drive reports them: the record's
# status becomes 0xB0 (a CRC error) and a few of its bytes are wrong.
# Usage: BIN=<folder of the built tools> sh tests/examples/three_reads.sh <work folder>
set -eu
: "${BIN:?BIN must name the folder of the built tools}"
work=${1:?usage: three_reads.sh <work folder>}
rm -rf "$work"
mkdir -p "$work"
cd "$work"
PATH="$BIN:$PATH"

# The disk: a program of 5000 bytes (clusters 0-2, tracks 0 and 1) and a
# text behind it (cluster 3, track 1).
awk 'BEGIN { for (i = 0; i < 5000; i++) printf "%c", 65 + i % 26 }' > PROG.BIN
i=0; while [ $i -lt 60 ]; do printf 'line %03d of the notes\r\n' $i; i=$((i + 1)); done > NOTES.TXT
dskformat GAME.2D
dskput GAME.2D PROG.BIN "PROG  BIN" C000 > /dev/null
dskput GAME.2D NOTES.TXT "NOTES TXT" -a > /dev/null
imgconv -d88 GAME.2D GAME > /dev/null

# damage FILE TRACK R: sector R of the track reads with a CRC error, and
# four bytes of its data are wrong. Its record lies at 688 + (track x 16 +
# R - 1) x 272 in a D88 file the converter wrote; the status is byte 8 of
# the record, the data begins at byte 16.
damage() {
  at=$((688 + ($2 * 16 + $3 - 1) * 272))
  printf '\260' | dd of="$1" bs=1 seek=$((at + 8)) conv=notrunc 2>/dev/null
  printf 'XXXX' | dd of="$1" bs=1 seek=$((at + 16 + 40)) conv=notrunc 2>/dev/null
}
cp GAME.D88 READ1.D88; damage READ1.D88 0 1; damage READ1.D88 1 12
cp GAME.D88 READ2.D88; damage READ2.D88 0 1; damage READ2.D88 37 1
cp GAME.D88 READ3.D88; damage READ3.D88 1 12; damage READ3.D88 37 1

dskcheck -q READ1.D88 || true
dskmerge -o MERGED.D88 READ1.D88 READ2.D88 READ3.D88
dskcheck MERGED.D88
cmp MERGED.D88 GAME.D88 && echo "MERGED.D88 is the disk itself"
