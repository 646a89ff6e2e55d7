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
name=main_window
source "$(dirname "$0")/x11.bash"
start_xvfb

"$kestrava" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!

find_main_window
[[ $WIDTH -eq 640 ]] || fail "window is $WIDTH wide, not 640"

wait_painted
convert "$artifacts/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$artifacts/main-window.png"

open_file_menu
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

wait_for_end 30 "after OK"
[[ $status -eq 0 ]] || fail "the program ended with exit code $status, not 0"
echo "main_window: window found, File > Exit chosen, OK answered, exit code 0"
echo "main_window: screenshots in $artifacts"
