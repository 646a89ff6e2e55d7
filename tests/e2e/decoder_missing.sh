#!/usr/bin/env bash
# A kestrava whose decoder helper is in none of the places it looks (its installed libexec
# folder, then beside itself) says so in a message box, naming both places, and, once that is
# answered, ends with a non-zero exit code instead of opening a window that cannot show
# pictures. The box's text is also written to standard error, where this test reads it.
#   bash decoder_missing.sh <path of kestrava> <artifacts folder> [x11 | wayland]
set -uo pipefail
display=${3:-x11}
artifacts=$2/decoder_missing${3:+.$3}
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=decoder_missing
source "$(dirname "$0")/$display.bash"
start_display

# The program alone in a folder of its own.
cp "$1" "$work/kestrava"
"$work/kestrava" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!

within 60 window_shown kestrava || fail "no message box titled 'kestrava'"
! window_shown 'Kestrava 0.02' || fail "the main window opened although the decoder is missing"
answer_question kestrava "a kestrava without its decoder"

wait_for_end 30 "after the message box was answered"
[[ $status -ne 0 ]] || fail "the program ended with exit code 0"
# Where it looked: the libexec folder beside the program's own folder, then that folder.
# The program sees its folder with every link resolved.
folder=$(readlink -f "$work")
for place in "$(dirname "$folder")/libexec/kestrava/kestrava-decoder" "$folder/kestrava-decoder"; do
    grep -qxF "$place" "$artifacts/kestrava.log" || fail "the message does not name $place"
done
grep -q 'kestrava-decoder was not found' "$artifacts/kestrava.log" ||
    fail "the message does not say that kestrava-decoder was not found"
echo "$name: message box shown, naming where it looked; exit code $status"
