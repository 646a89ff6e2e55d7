#!/usr/bin/env bash
# The built program in a real X window, started on a share that stalls: a FUSE file system
# (stalling_fs.py) whose first listing of one folder and first open of one picture each take
# $stall seconds. `kestrava SHARE` must show its window at once, stay answered and drawn
# through both stalls (found and read by xdotool and xprop, redrawn after another window
# covered it), and end with every picture in its walk order, the two stalls overlapping
# rather than adding up. Then Stop, clicked while a listing stalls for a minute, ends the
# walk at once with the pictures before it; and the window manager's close request in such a
# stall, and in the first display's stalled open, asks the question at once, whose OK ends
# the program while the share still stalls; both times are printed. Needs /dev/fuse; skipped
# (77) where there is none to mount. Screenshots go to the artifacts folder.
#   bash stalling_share.sh <path of kestrava> <artifacts folder>
set -uo pipefail

kestrava=$1
artifacts=$2/stalling_share
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=stalling_share
source "$(dirname "$0")/x11.bash"

[[ -c /dev/fuse && -r /dev/fuse ]] && command -v fusermount3 >/dev/null &&
    /usr/bin/python3 -c 'import fusepy' 2>/dev/null || {
    echo "$name: no FUSE here (/dev/fuse, fuse3, python3-fusepy): skipped"
    exit 77
}
start_xvfb

stall=8
src=$work/source share=$work/share
mkdir -p "$src/a_sub" "$src/z_sub" "$share"
convert -size 320x240 xc:'#ff0000' "$src/1_red.png"
convert -size 240x320 xc:'#00ff00' "$src/2_green.png"
convert -size 400x100 xc:'#0000ff' "$src/a_sub/3_blue.png"
convert -size 200x200 xc:'#ffff00' "$src/z_sub/4_yellow.png"
/usr/bin/python3 "$(dirname "$0")/stalling_fs.py" "$src" "$share" "$stall" 2_green.png a_sub \
    >"$artifacts/fuse.log" 2>&1 &
fuse_pid=$!
mounted() { mountpoint -q "$share"; }
until_true 20 mounted || fail "the stalling share was not mounted: $(cat "$artifacts/fuse.log")"
unmount() {
    fusermount3 -u "$share" 2>/dev/null || umount -l "$share" 2>/dev/null
    kill "$fuse_pid" 2>/dev/null
}
trap 'unmount; cleanup' EXIT

started=$(date +%s%N)
elapsed_ms() { echo $((($(date +%s%N) - started) / 1000000)); }
"$kestrava" "$share" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!
find_main_window
shown_at=$(elapsed_ms)
((shown_at < 3000)) || fail "the window showed only after $shown_at ms"
wait_painted

# In the first stall (the open of the second picture, asked at once), the window answers.
stalling() { grep -q 'begins' "$artifacts/fuse.log"; }
until_true 20 stalling || fail "the share never stalled: $(cat "$artifacts/fuse.log")"
xprop -id "$win" WM_NAME | grep -q 'Kestrava 0.02' || fail "xprop reads no name of the window"
xdotool getwindowgeometry "$win" >/dev/null || fail "xdotool gets no geometry of the window"

share_of() { # colour
    convert "$artifacts/window.png" -fuzz 10% -fill black +opaque "$1" -fill white -opaque "$1" \
        -colorspace gray -format '%[fx:mean]' info:
}
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
colours() { convert "$artifacts/window.png" -format '%k' info:; }
xmessage -geometry "${WIDTH}x${HEIGHT}+${X}+${Y}" -bg '#ff00ff' -fg '#ff00ff' -buttons '' \
    ' ' 2>/dev/null &
cover_pid=$!
covered() { window_shot && above "$(share_of '#ff00ff')" 0.9; }
within 10 covered || fail "the covering window did not show"
kill "$cover_pid"
wait "$cover_pid" 2>/dev/null
redrawn() { window_shot && ! above "$(share_of '#ff00ff')" 0.001 && (($(colours) > 8)); }
within 5 redrawn || fail "the window was not redrawn during the stall"
cp "$artifacts/window.png" "$artifacts/redrawn-in-stall.png"
redrawn_at=$(elapsed_ms)
grep -q 'ends' "$artifacts/fuse.log" && fail "the checks outlasted the stall ($redrawn_at ms)"

# The walk ends with the four pictures in walk order, their thumbnails in the strip.
window_regions
all_shown() {
    window_shot
    read -r -a strip < <(counts "$WIDTH" "$strip_height" 0 "$strip_y" 80 \
        '#ff0000' '#00ff00' '#0000ff' '#ffff00')
    local n
    ((${#strip[@]} == 4)) || return 1
    for n in "${strip[@]}"; do ((n >= 800)) || return 1; done
}
within $((stall * 3 + 20)) all_shown || fail "the strip does not show the four thumbnails (${strip[*]})"
ended_at=$(elapsed_ms)
shot gathered
((ended_at < stall * 2000 - 1000)) ||
    fail "the walk took $ended_at ms: the two stalls of $stall s added up"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
kill "$app_pid"
wait "$app_pid" 2>/dev/null
app_pid=
unmount
sleep 0.5

# Stop while the listing of a_sub stalls: the walk ends with the two pictures before it.
/usr/bin/python3 "$(dirname "$0")/stalling_fs.py" "$src" "$share" 60 a_sub \
    >"$artifacts/fuse-stop.log" 2>&1 &
fuse_pid=$!
until_true 20 mounted || fail "the stalling share was not mounted again"
"$kestrava" "$share" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!
find_main_window
wait_painted
listing_stalls() { grep -q 'listing /a_sub begins' "$artifacts/fuse-stop.log"; }
until_true 20 listing_stalls || fail "the listing never stalled"
window_regions
two_shown() {
    window_shot
    read -r -a strip < <(counts "$WIDTH" "$strip_height" 0 "$strip_y" 80 '#ff0000' '#00ff00')
    ((strip[0] >= 800 && strip[1] >= 800))
}
# The lists draw only once the walk is over (its update bracket): the strip is empty now.
sleep 1
shot before-stop
two_shown && fail "the strip was drawn before the walk ended"
# Stop sits at the right end of the bottom panel, above Open Test Folder.
clicked=$(date +%s%N)
xdotool mousemove --sync $((X + WIDTH - 56)) $((Y + HEIGHT - 45)) click 1
within 10 two_shown || fail "Stop did not end the walk while the listing stalled (${strip[*]})"
stopped_ms=$((($(date +%s%N) - clicked) / 1000000))
shot stopped
grep -q 'listing /a_sub ends' "$artifacts/fuse-stop.log" && fail "the walk ended only with the stall"
read -r -a strip < <(counts "$WIDTH" "$strip_height" 0 "$strip_y" 80 '#0000ff' '#ffff00')
((strip[0] + strip[1] == 0)) || fail "pictures after the stalled folder were gathered (${strip[*]})"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
kill "$app_pid"
wait "$app_pid" 2>/dev/null
app_pid=
unmount
sleep 0.5

# The window manager's close request while a call stalls for a minute (the walk's listing of
# a_sub, or the first display's open of 1_red.png): the question comes at once, and OK ends
# the program while the share still stalls.
main_ended() {
    [[ ! -e /proc/$app_pid/task/$app_pid/stat ]] ||
        [[ $(awk '{ print $3 }' "/proc/$app_pid/task/$app_pid/stat" 2>/dev/null) == Z ]]
}
close_in_stall() { # kind name
    local kind=$1 stalled=$2 log=$artifacts/fuse-close-$1.log
    /usr/bin/python3 "$(dirname "$0")/stalling_fs.py" "$src" "$share" 60 "$stalled" >"$log" 2>&1 &
    fuse_pid=$!
    until_true 20 mounted || fail "the stalling share was not mounted for the close ($kind)"
    "$kestrava" "$share" >"$artifacts/kestrava.log" 2>&1 &
    app_pid=$!
    find_main_window
    wait_painted
    call_stalls() { grep -q "$kind /$stalled begins" "$log"; }
    until_true 20 call_stalls || fail "the $kind never stalled before the close"
    # wm_close.py times the question itself, from the request to the dialog's window shown.
    read -r question asked_ms < <(/usr/bin/python3 "$(dirname "$0")/wm_close.py" "$win" Confirmation)
    [[ -n $question ]] || fail "the close request in the stalled $kind asked nothing"
    shot "close-question-$kind"
    xdotool windowfocus --sync "$question" 2>/dev/null
    local answered
    answered=$(date +%s%N)
    xdotool key --clearmodifiers Return
    # The program's own end: its window gone and its main thread returned from main. The
    # kernel keeps the process itself until the share answers the call the stalled I/O thread
    # is in. Looked at every 10 ms, and timed as it is seen: the screenshot comes after.
    for ((i = 0; i < 1000; i++)); do
        main_ended && break
        sleep 0.01
    done
    ended_ms=$((($(date +%s%N) - answered) / 1000000))
    main_ended || fail "the program did not end after OK in the stalled $kind"
    shot "closed-$kind"
    [[ -z $(xdotool search --onlyvisible --name '^Kestrava 0\.02$' 2>/dev/null) ]] ||
        fail "the window stayed after OK ($kind)"
    grep -q "$kind /$stalled ends" "$log" && fail "the program ended only with the stall ($kind)"
    # The share going away answers the stalled call: the process goes, with exit code 0.
    unmount
    kill -9 "$fuse_pid" 2>/dev/null
    wait_for_end 20 "once the share went away ($kind)"
    [[ $status -eq 0 ]] || fail "the program ended with exit code $status, not 0 ($kind)"
    closes+=("the close question came $asked_ms ms after the request in a stalled $kind;" \
        "OK ended the program $ended_ms ms later, the share still stalled")
    sleep 0.5
}
closes=()
close_in_stall listing a_sub
close_in_stall open 1_red.png
printf 'stalling_share: %s %s\n' "${closes[@]}"
echo "stalling_share: Stop in a stalled listing ended the walk, seen $stopped_ms ms after the click" \
    "(an upper bound: each look is a screenshot; kestrava-bench --only stalls times Stop itself)"
echo "stalling_share: window shown after $shown_at ms, redrawn in the stall at $redrawn_at ms," \
    "walk of 4 pictures over two $stall s stalls ended by $ended_at ms"
echo "stalling_share: screenshots in $artifacts"
