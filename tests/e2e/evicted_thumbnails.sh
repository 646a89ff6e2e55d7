#!/usr/bin/env bash
# The built program in a real X window keeps the pixels of only a few thumbnails: it gathers a
# folder of sixty pictures given on the command line, End in the strip scrolls to its last
# row and Home back to its first, whose thumbnails were let go during the walk. They must be
# drawn again with their own colours (each picture is one plain colour, found in a screenshot
# of the strip).
# Screenshots go to the artifacts folder.
#   bash evicted_thumbnails.sh <path of kestrava> <artifacts folder>
set -uo pipefail

kestrava=$1
artifacts=$2/evicted_thumbnails
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=evicted_thumbnails
source "$(dirname "$0")/x11.bash"
start_xvfb

pics=$work/pictures
mkdir -p "$pics"
convert -size 320x240 xc:'#ff0000' "$pics/a0_red.png"
convert -size 240x320 xc:'#00ff00' "$pics/a1_green.png"
convert -size 400x100 xc:'#0000ff' "$pics/a2_blue.png"
convert -size 200x200 xc:'#ffff00' "$pics/a3_yellow.png"
convert -size 160x120 xc:'#808080' "$pics/grey.png"
for i in $(seq 10 65); do ln "$pics/grey.png" "$pics/p$i.png"; done

# About seven thumbnails' pixels: the first row is let go long before the walk ends.
KESTRAVA_THUMBNAIL_BUDGET_MB=0.1 "$kestrava" "$pics" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!

find_main_window
wait_painted
window_regions

colours=('#ff0000' '#00ff00' '#0000ff' '#ffff00')
first_row_shown() {
    window_shot
    read -r -a strip < <(counts "$WIDTH" "$strip_height" 0 "$strip_y" 80 "${colours[@]}")
    local n
    ((${#strip[@]} == 4)) || return 1
    for n in "${strip[@]}"; do ((n >= 800)) || return 1; done
}
first_row_gone() {
    window_shot
    read -r -a strip < <(counts "$WIDTH" "$strip_height" 0 "$strip_y" 80 "${colours[@]}")
    ((strip[0] + strip[1] + strip[2] + strip[3] < 100))
}
within 60 first_row_shown || fail "after the walk the strip does not show the first row (${strip[*]})"
cp "$artifacts/window.png" "$artifacts/gathered.png"

# End in the strip, then Home: the first row comes back, drawn again.
xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + strip_y + strip_height / 2)) click 1
xdotool key --clearmodifiers End
within 30 first_row_gone || fail "End in the strip did not scroll away from the first row"
cp "$artifacts/window.png" "$artifacts/after-end.png"
xdotool key --clearmodifiers Home
within 30 first_row_shown || fail "Home did not bring the first row's thumbnails back (${strip[*]})"
cp "$artifacts/window.png" "$artifacts/after-home.png"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
echo "evicted_thumbnails: the first row came back after End and Home; strip ${strip[*]}"
echo "evicted_thumbnails: screenshots in $artifacts"
