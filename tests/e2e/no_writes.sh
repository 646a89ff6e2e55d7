#!/usr/bin/env bash
# The built program writes no file: started in an empty working folder with a home and XDG
# folders of its own (some there and empty, some not yet made), it is driven through its real
# dialogs as a person would: File, Open with two pictures typed into the open-file dialog;
# Open Dir with a folder typed into the directory dialog; a click in the file list and End;
# Clear; Exit and OK. Afterwards not one file or folder under the home, the XDG folders, the
# working folder or the pictures' folder is new, gone or changed. Screenshots go to the
# artifacts folder.
#   bash no_writes.sh <path of kestrava> <artifacts folder> [x11 | wayland]
set -uo pipefail

kestrava=$(readlink -f "$1")
display=${3:-x11}
artifacts=$2/no_writes${3:+.$3}
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=no_writes
source "$(dirname "$0")/$display.bash"
start_display

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/cache \
    XDG_DATA_HOME=$work/home/.local/share XDG_STATE_HOME=$work/home/.local/state
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$work/cwd"
pics=$work/pictures
mkdir -p "$pics/dir"
convert -size 320x240 xc:'#ff0000' "$pics/a_red.png"
convert -size 240x320 xc:'#00ff00' "$pics/b_green.png"
convert -size 200x200 xc:'#0000ff' "$pics/dir/c_blue.png"
convert -size 200x200 xc:'#ffff00' "$pics/dir/d_yellow.bmp"

# Every entry under the watched folders with its type, size and modification time: a file
# made and removed again still changes its folder's time.
watched=("$HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$work/cwd" "$pics")
listing() { find "${watched[@]}" -printf '%p %y %s %T@\n' | sort; }
listing >"$artifacts/before.txt"

(cd "$work/cwd" && exec "$kestrava") >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!
find_main_window
wait_painted
window_regions

# Sets `strip` to how many pixels of the strip have each picture's colour.
read_strip() {
    window_shot
    read -r -a strip < <(counts "$WIDTH" "$strip_height" 0 "$strip_y" 80 \
        '#ff0000' '#00ff00' '#0000ff' '#ffff00')
}
# Whether the strip shows thumbnails of exactly these colours (1) and none of the others (0).
strip_is() { # red green blue yellow
    read_strip
    local i want=("$@")
    for i in 0 1 2 3; do
        if ((want[i])); then ((strip[i] >= 800)) || return 1; else ((strip[i] < 100)) || return 1; fi
    done
}

# File, Open: both pictures at once, as the name field takes several quoted names.
choose_file_item 0
answer_file_dialog Open "\"$pics/a_red.png\" \"$pics/b_green.png\"" "File, Open"
within 30 strip_is 1 1 0 0 || fail "File, Open did not append red and green (${strip[*]})"
cp "$artifacts/window.png" "$artifacts/opened.png"

# File, Open Dir: the folder replaces the list.
choose_file_item 1
answer_file_dialog 'Select directory to add images from' "$pics/dir" "File, Open Dir"
within 30 strip_is 0 0 1 1 || fail "File, Open Dir did not gather blue and yellow (${strip[*]})"
cp "$artifacts/window.png" "$artifacts/open-dir.png"

# A selection: the last entry selected shows the last picture, yellow, in the pane.
select_last_entry
yellow_shown() {
    window_shot
    read -r -a pane < <(counts "$pane_w" "$pane_h" "$pane_x" "$pane_y" 0 '#0000ff' '#ffff00')
    ((pane[1] >= 200 * 200 * 9 / 10 && pane[0] == 0))
}
within 30 yellow_shown || fail "selecting the last entry did not show the last picture (${pane[*]})"
cp "$artifacts/window.png" "$artifacts/selected.png"

# File, Clear empties the strip.
choose_file_item 3
within 30 strip_is 0 0 0 0 || fail "File, Clear left thumbnails in the strip (${strip[*]})"
cp "$artifacts/window.png" "$artifacts/cleared.png"

# File, Exit, OK.
choose_file_item 4
answer_question Confirmation "Exit"
wait_for_end 30 "after OK"
[[ $status -eq 0 ]] || fail "the program ended with exit code $status, not 0"

listing >"$artifacts/after.txt"
if ! diff -u "$artifacts/before.txt" "$artifacts/after.txt" >"$artifacts/changes.txt"; then
    fail "files or folders were written: $(grep '^[-+][^-+]' "$artifacts/changes.txt")"
fi
echo "$name: File, Open, Open Dir, a selection, Clear and Exit through the real dialogs; nothing written"
echo "$name: screenshots in $artifacts"
