#!/usr/bin/env bash
# Writes the seed corpora under tests/fuzz/seeds/ again, from a built tree's seed writer (the
# tests' fixture pictures and records) and from cjpeg's progressive streams of every sampling.
#   tests/fuzz/make-seeds.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seeds=tests/fuzz/seeds
cmake --build "$build" --target fuzz_make_seeds >/dev/null
rm -rf "$seeds"
"$build"/bin/fuzz_make_seeds "$seeds"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
convert -size 40x24 gradient:red-blue -colorspace sRGB "$scratch/picture.ppm"
# A script that sends every coefficient's bits in two steps, as encoders that refine do.
cat >"$scratch/refining.scans" <<'SCANS'
0,1,2: 0-0, 0, 1;
0: 1-5, 0, 2;
2: 1-63, 0, 1;
1: 1-63, 0, 1;
0: 6-63, 0, 2;
0: 1-63, 2, 1;
0,1,2: 0-0, 1, 0;
2: 1-63, 1, 0;
1: 1-63, 1, 0;
0: 1-63, 1, 0;
SCANS
cjpeg_seed() {
  local name=$1; shift
  cjpeg -quality 70 "$@" "$scratch/picture.ppm" >"$seeds/jpeg_scans/$name.jpg"
  { printf '\x00\x50\x00\x30'; cat "$seeds/jpeg_scans/$name.jpg"; } >"$seeds/working_memory/$name"
}
cjpeg_seed 444 -progressive -sample 1x1
cjpeg_seed 422 -progressive -sample 2x1
cjpeg_seed 440 -progressive -sample 1x2
cjpeg_seed 411 -progressive -sample 4x1
cjpeg_seed grey -progressive -grayscale
cjpeg_seed restarts -progressive -restart 1
cjpeg_seed refining -scans "$scratch/refining.scans"
cjpeg_seed arithmetic -progressive -arithmetic

# The DC-scan thumbnail's: a noisy picture, where any pixel that comes out wrong shows, of an
# odd size, in every sampling, restart interval and order of DC scans.
mkdir -p "$seeds/jpeg_dc"
convert -seed 7 -size 43x29 plasma:fractal "$scratch/noisy.ppm"
cat >"$scratch/dc-apart.scans" <<'SCANS'
0: 0-0, 0, 1;
2: 0-0, 0, 0;
1: 0-0, 0, 0;
1: 1-63, 0, 0;
2: 1-63, 0, 0;
0: 1-63, 0, 0;
0: 0-0, 1, 0;
SCANS
dc_seed() {
  local name=$1; shift
  cjpeg -quality 80 "$@" "$scratch/noisy.ppm" >"$seeds/jpeg_dc/$name.jpg"
}
dc_seed 444 -progressive -sample 1x1
dc_seed 422 -progressive -sample 2x1
dc_seed 440 -progressive -sample 1x2
dc_seed 420 -progressive -sample 2x2
dc_seed 411 -progressive -sample 4x1
dc_seed grey -progressive -grayscale
dc_seed restart-rows -progressive -sample 1x1 -restart 1
dc_seed restart-blocks-420 -progressive -restart 3B
dc_seed refining -scans "$scratch/refining.scans"
dc_seed dc-apart -sample 2x1 -scans "$scratch/dc-apart.scans"
dc_seed baseline -sample 1x1
# libjpeg here reads only 8 bits a sample; the same stream said to be of 12 is read as such.
for name in grey 444; do
  python3 -c '
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = data.index(b"\xff\xc2")
data[at + 4] = 12
open(sys.argv[2], "wb").write(data)' "$seeds/jpeg_dc/$name.jpg" "$seeds/jpeg_dc/$name-12bit.jpg"
done
du -sh "$seeds"
