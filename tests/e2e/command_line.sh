#!/usr/bin/env bash
# The built program started with names, as a shell or a file manager starts it:
# `kestrava FOLDER MISSING FILE` in a real window, on X11 or Wayland. The missing name is
# reported on standard error and skipped; the folder's pictures and then the file appear in
# the strip in that order (the file under a name that is not UTF-8), and the pane shows the
# first picture. --version and --help answer with exit code 0, with a display and without
# one. Screenshots go to the artifacts folder.
#   bash command_line.sh <path of kestrava> <artifacts folder> [x11 | wayland]
set -uo pipefail

kestrava=$1
display=${3:-x11}
artifacts=$2/command_line${3:+.$3}
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=command_line
source "$(dirname "$0")/$display.bash"

# Sets `text`, `errors` and `status` from a run of kestrava with these arguments.
answer() {
    text=$("$@" 2>"$work/errors")
    status=$?
    errors=$(cat "$work/errors")
}
check_texts() { # where
    answer "$kestrava" --version
    [[ $status -eq 0 && $text == "Kestrava 0.02"$'\n'"decoder sandbox: "* && $text != *"sandbox: none"* && -z $errors ]] ||
        fail "--version $1: exit code $status, '$text', '$errors'"
    answer "$kestrava" --help
    [[ $status -eq 0 && $text == *"[FILE | FOLDER]..."* && $text == *--version* && -z $errors ]] ||
        fail "--help $1: exit code $status, '$text', '$errors'"
}
(
    unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
    check_texts "without a display"
) || exit 1
start_display
check_texts "with a display"
answer "$kestrava" --no-such-option
[[ $status -eq 1 && $errors == *"no-such-option"* && -z $text ]] ||
    fail "an unknown option: exit code $status, '$text', '$errors'"

# The folder's own pictures come before its subfolder's; the file is named after the folder.
pics=$work/pictures
mkdir -p "$pics/sub"
convert -size 320x240 xc:'#ff0000' "$pics/a_red.png"
convert -size 240x320 xc:'#00ff00' "$pics/b_green.png"
convert -size 400x100 xc:'#0000ff' "$pics/sub/c_blue.png"
# A name is bytes: this one is not UTF-8.
file="$work/the file "$'\xff'".tif"
convert -size 200x200 xc:'#ff00ff' "$file"

"$kestrava" "$pics" "$work/missing.png" "$file" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!

find_main_window
wait_painted
window_regions

# Each colour's mean column in the strip, for those that cover at least 800 pixels there
# (59 x 15 of a 60 x 60 thumbnail: the blue picture is four times as wide as high); -1 for
# the others.
columns() {
    convert "$artifacts/window.png" -crop "${WIDTH}x${strip_height}+0+${strip_y}" +repage \
        -depth 8 txt:- |
        awk -v colours="$*" '
            function digit(s) { return index("0123456789ABCDEF", s) - 1 }
            function hex(s) { return digit(substr(s, 1, 1)) * 16 + digit(substr(s, 2, 1)) }
            function near(a, b) { return (a > b ? a - b : b - a) <= 80 }
            BEGIN { n = split(toupper(colours), c, " ") }
            NR > 1 { p = toupper($3); sub("#", "", p); split($1, at, ",")
                     for (i = 1; i <= n; i++) {
                         q = c[i]; sub("#", "", q)
                         if (near(hex(substr(p, 1, 2)), hex(substr(q, 1, 2))) &&
                             near(hex(substr(p, 3, 2)), hex(substr(q, 3, 2))) &&
                             near(hex(substr(p, 5, 2)), hex(substr(q, 5, 2)))) { k[i]++; x[i] += at[1] } } }
            END { for (i = 1; i <= n; i++) printf "%d ", (k[i] >= 800 ? x[i] / k[i] : -1); print "" }'
}
in_order() {
    window_shot
    read -r -a strip < <(columns '#ff0000' '#00ff00' '#0000ff' '#ff00ff')
    ((${#strip[@]} == 4 && strip[0] >= 0)) || return 1
    ((strip[0] < strip[1] && strip[1] < strip[2] && strip[2] < strip[3]))
}
within 60 in_order ||
    fail "the strip does not show red, green, blue, then the file's magenta (mean columns ${strip[*]})"
cp "$artifacts/window.png" "$artifacts/opened.png"

first_shown() {
    window_shot
    read -r -a pane < <(counts "$pane_w" "$pane_h" "$pane_x" "$pane_y" 0 \
        '#ff0000' '#00ff00' '#0000ff' '#ff00ff')
    ((pane[0] >= 320 * 240 * 9 / 10 && pane[1] + pane[2] + pane[3] == 0))
}
within 30 first_shown || fail "the pane does not show the first picture alone (${pane[*]})"
cp "$artifacts/window.png" "$artifacts/first-shown.png"

grep -qxF "kestrava: $work/missing.png: no such file or folder" "$artifacts/kestrava.log" ||
    fail "the missing name was not reported"
(($(grep -c "no such file or folder" "$artifacts/kestrava.log") == 1)) ||
    fail "a name that exists was reported missing: $(cat "$artifacts/kestrava.log")"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
echo "command_line: --version and --help answered with and without a display; the missing name reported;"
echo "command_line: the folder's three pictures and then the file in the strip (columns ${strip[*]}), the first shown"
echo "command_line: screenshots in $artifacts"
