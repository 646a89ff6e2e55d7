#!/usr/bin/env bash
# The built program in a real X window gathers a folder tree as a person would: File, Open Dir
# Recursively, the folder's path typed into Qt's directory dialog, Return. Then the strip must
# show a thumbnail of each picture (each picture is one plain colour, found in a screenshot of
# the strip) and the pane the first picture; End in the file list then shows the last one.
# Screenshots go to the artifacts folder.
#   bash gather.sh <path of kestrava> <artifacts folder>
set -uo pipefail

kestrava=$1
artifacts=$2/gather
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=gather
source "$(dirname "$0")/x11.bash"
start_xvfb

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
open_file_menu
# Open Dir Recursively is the third of five items of equal height.
xdotool mousemove --sync $((M_X + M_WIDTH / 2)) $((M_Y + M_HEIGHT / 2)) click 1

dialog_id() {
    xdotool search --onlyvisible --name '^Select directory to recursively add images from$' \
        2>/dev/null | head -1
}
has_dialog() { [[ -n $(dialog_id) ]]; }
until_true 20 has_dialog || fail "Open Dir Recursively did not show its directory dialog"
dialog=$(dialog_id)
shot dialog
# The dialog's name field has the focus: replace what it holds with the folder's path.
xdotool windowfocus --sync "$dialog" 2>/dev/null
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 20 "$pics"
shot dialog-typed
# The name field offers completions in a popup of its own, which may open a moment after the
# typing and then takes a Return for itself. So Return is pressed until the dialog has gone,
# each press waiting for what it changes (the popup opening or closing, or the dialog going),
# all within 20 seconds.
no_dialog() { ! has_dialog; }
completion_open() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        [[ $id == "$win" || $id == "$dialog" ]] || return 0
    done
    return 1
}
popup_state() { completion_open && echo open || echo closed; }
answered() { no_dialog || [[ $(popup_state) != "$before" ]]; }
deadline=$((SECONDS + 20))
while has_dialog && ((SECONDS < deadline)); do
    before=$(popup_state)
    xdotool key --clearmodifiers Return
    until_true 5 answered
done
no_dialog || fail "the directory dialog did not accept the typed path"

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

# End in the file list moves to the last entry, the yellow picture, and shows it instead.
xdotool mousemove --sync $((X + 40)) $((Y + 52)) click 1
xdotool key --clearmodifiers End
last_shown() {
    read_pane
    ((pane[3] >= 200 * 200 * 9 / 10 && pane[0] + pane[1] + pane[2] == 0))
}
within 30 last_shown || fail "End in the file list did not show the last picture (${pane[*]})"
cp "$artifacts/window.png" "$artifacts/after-end.png"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
echo "gather: File > Open Dir Recursively gathered 4 pictures; strip ${strip[*]}; End showed the last"
echo "gather: screenshots in $artifacts"
