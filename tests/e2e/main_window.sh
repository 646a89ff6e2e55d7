#!/usr/bin/env bash
# The built program in a real X window: find it by its title, open File, choose Exit with
# the mouse, answer the question with OK (Return on its default button) and see the
# process end with exit code 0. Screenshots of each step go to the artifacts folder.
#   bash main_window.sh <path of kestrava> <artifacts folder>
set -uo pipefail

kestrava=$1
artifacts=$2/main_window
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
work=$(mktemp -d)
xvfb_pid=
app_pid=

fail() {
    echo "main_window: $*" >&2
    [[ -s $artifacts/kestrava.log ]] && sed 's/^/kestrava: /' "$artifacts/kestrava.log" >&2
    exit 1
}
cleanup() {
    [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Polls a command until it succeeds, for at most $1 seconds.
until_true() {
    local limit=$(($1 * 10)); shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

shot() { import -window root "$artifacts/$1.png"; }

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
until_true 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(head -1 "$work/display")
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$kestrava" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!

window_id() { xdotool search --onlyvisible --name '^Kestrava 0\.02$' 2>/dev/null | head -1; }
has_window() { [[ -n $(window_id) ]]; }
until_true 60 has_window || fail "no visible window titled 'Kestrava 0.02'"
win=$(window_id)
eval "$(xdotool getwindowgeometry --shell "$win")" # X Y WIDTH HEIGHT
[[ $WIDTH -eq 640 ]] || fail "window is $WIDTH wide, not 640"

# The window is painted once its area is no longer the black of an empty screen.
painted() {
    shot root
    local mean
    mean=$(convert "$artifacts/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" -format '%[fx:mean]' info:)
    awk -v m="$mean" 'BEGIN { exit !(m > 0.5) }'
}
until_true 30 painted || fail "the window was never painted"
convert "$artifacts/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$artifacts/main-window.png"

# File sits at the left end of the menu bar.
xdotool mousemove --sync $((X + 18)) $((Y + 10)) click 1

# The open menu is a second window of the program.
menu_id() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        [[ $id == "$win" ]] && continue
        eval "$(xdotool getwindowgeometry --shell "$id" | sed 's/^/M_/')"
        ((M_HEIGHT > 40 && M_WIDTH > 40)) && { echo "$id"; return 0; }
    done
    return 1
}
has_menu() { menu_id >/dev/null; }
until_true 20 has_menu || fail "File did not open its menu"
menu=$(menu_id)
eval "$(xdotool getwindowgeometry --shell "$menu" | sed 's/^/M_/')"
shot menu-open

# Exit is the last of five items of equal height.
xdotool mousemove --sync $((M_X + M_WIDTH / 2)) $((M_Y + M_HEIGHT * 9 / 10))
xdotool click 1

question_id() { xdotool search --onlyvisible --name '^Confirmation$' 2>/dev/null | head -1; }
has_question() { [[ -n $(question_id) ]]; }
until_true 20 has_question || fail "Exit did not ask 'Close this Program ?'"
question=$(question_id)
shot question
kill -0 "$app_pid" 2>/dev/null || fail "the program ended before the question was answered"

xdotool windowfocus --sync "$question" 2>/dev/null
xdotool key --clearmodifiers Return

ended() { ! kill -0 "$app_pid" 2>/dev/null; }
until_true 30 ended || fail "the program did not end after OK"
wait "$app_pid"
status=$?
app_pid=
[[ $status -eq 0 ]] || fail "the program ended with exit code $status, not 0"
echo "main_window: window found, File > Exit chosen, OK answered, exit code 0"
echo "main_window: screenshots in $artifacts"
