#!/usr/bin/env bash
# The built program in a real window, on X11 or Wayland: find it by its title, choose File,
# Exit, answer the question with OK and see the process end with exit code 0. Screenshots of each step go to the artifacts folder.
#   bash main_window.sh <path of kestrava> <artifacts folder> [x11 | wayland]
set -uo pipefail

kestrava=$1
display=${3:-x11}
artifacts=$2/main_window${3:+.$3}
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=main_window
source "$(dirname "$0")/$display.bash"
start_display

"$kestrava" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!

find_main_window
[[ $WIDTH -eq 640 ]] || fail "window is $WIDTH wide, not 640"

wait_painted
convert "$artifacts/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$artifacts/main-window.png"

choose_file_item 4
answer_question Confirmation "Exit"

wait_for_end 30 "after OK"
[[ $status -eq 0 ]] || fail "the program ended with exit code $status, not 0"
echo "main_window: window found, File > Exit chosen, OK answered, exit code 0"
echo "main_window: screenshots in $artifacts"
