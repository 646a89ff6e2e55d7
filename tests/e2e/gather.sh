#!/usr/bin/env bash
# The built program in a real window, on X11 or Wayland, gathers a folder tree as a person
# would: File, Open Dir Recursively, the folder's path typed into Qt's directory dialog. Then
# the strip must show a thumbnail of each picture (each picture is one plain colour, found in
# a screenshot of the strip) and the pane the first picture; selecting the last entry then
# shows the last one. Screenshots go to the artifacts folder.
#   bash gather.sh <path of kestrava> <artifacts folder> [x11 | wayland]
set -uo pipefail

kestrava=$1
display=${3:-x11}
artifacts=$2/gather${3:+.$3}
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=gather
source "$(dirname "$0")/$display.bash"
start_display

# Own pictures first, then the subfolder's: red is entry 0.
pics=$work/pictures
mkdir -p "$pics/sub"
convert -size 320x240 xc:'#ff0000' "$pics/a_red.png"
convert -size 240x320 xc:'#00ff00' "$pics/b_green.png"
convert -size 400x100 xc:'#0000ff' "$pics/sub/c_blue.png"
convert -size 200x200 xc:'#ffff00' "$pics/sub/d_yellow.bmp"
echo "not a picture" >"$pics/notes.txt"

"$kestrava" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!

find_main_window

wait_painted
open_dir_recursively "$pics"

# Four thumbnails in the strip: each colour covers at least 59 x 15 pixels of a 60 x 60
# square there (the blue picture is four times as wide as high).
window_regions
thumbnails_shown() {
    window_shot
    read -r -a strip < <(counts "$WIDTH" "$strip_height" 0 "$strip_y" 80 \
        '#ff0000' '#00ff00' '#0000ff' '#ffff00')
    local n
    ((${#strip[@]} == 4)) || return 1
    for n in "${strip[@]}"; do ((n >= 800)) || return 1; done
}
within 60 thumbnails_shown || fail "the strip does not show the four thumbnails (${strip[*]})"
cp "$artifacts/window.png" "$artifacts/gathered.png"

# The pane shows red (entry 0) and no other.
# The walk's closing selection shows the wait notice before picture 0 again, so it is waited for.
# Sets `pane` to how many pixels of the pane have each picture's colour.
read_pane() {
    window_shot
    read -r -a pane < <(counts "$pane_w" "$pane_h" "$pane_x" "$pane_y" 0 \
        '#ff0000' '#00ff00' '#0000ff' '#ffff00')
}
first_shown() {
    read_pane
    ((pane[0] >= 320 * 240 * 9 / 10 && pane[1] + pane[2] + pane[3] == 0))
}
within 30 first_shown || fail "the pane does not show picture 0 alone (${pane[*]})"

# Selecting the last entry (End in the file list) shows the yellow picture instead.
select_last_entry
last_shown() {
    read_pane
    ((pane[3] >= 200 * 200 * 9 / 10 && pane[0] + pane[1] + pane[2] == 0))
}
within 30 last_shown || fail "selecting the last entry did not show the last picture (${pane[*]})"
cp "$artifacts/window.png" "$artifacts/after-end.png"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
echo "gather: File > Open Dir Recursively gathered 4 pictures; strip ${strip[*]}; the last entry showed the last"
echo "gather: screenshots in $artifacts"
