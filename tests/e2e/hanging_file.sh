#!/usr/bin/env bash
# The built program in a real X window gathers a folder with a file that hangs its decoder (a
# progressive JPEG of 20,000 scans) and waits for it for the whole request limit. Meanwhile
# the window must stay alive: found and answered through xdotool and xprop, redrawn after
# another window covered it and went away, and redrawn at its new size after a resize. After
# the limit the walk ends with every other thumbnail.
# Screenshots go to the artifacts folder.
#   bash hanging_file.sh <path of kestrava> <artifacts folder>
set -uo pipefail

kestrava=$1
artifacts=$2/hanging_file
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=hanging_file
source "$(dirname "$0")/x11.bash"
start_xvfb

# A progressive 8192 x 8192 grey JPEG: one DC scan, then 20,000 refinement scans without
# data. libjpeg runs each over a million blocks, a few milliseconds a scan: minutes in all.
hanging_jpeg() {
    {
        printf '\xff\xd8'
        printf '\xff\xdb\x00\x43\x00'
        printf '\x01%.0s' {1..64}
        printf '\xff\xc2\x00\x0b\x08\x20\x00\x20\x00\x01\x01\x11\x00'
        printf '\xff\xc4\x00\x14\x00\x01'
        printf '\x00%.0s' {1..15}
        printf '\x00'
        printf '\xff\xda\x00\x08\x01\x01\x00\x00\x00\x01'
        printf '\xff\xda\x00\x08\x01\x01\x00\x00\x00\x10%.0s' {1..20000}
        printf '\xff\xd9'
    } >"$1"
}

pics=$work/pictures
mkdir -p "$pics"
convert -size 320x240 xc:'#ff0000' "$pics/a_red.png"
convert -size 240x320 xc:'#00ff00' "$pics/b_green.png"
hanging_jpeg "$pics/c_hangs.jpg"
convert -size 400x100 xc:'#0000ff' "$pics/d_blue.png"
convert -size 200x200 xc:'#ffff00' "$pics/e_yellow.bmp"

# Long enough for every check below, short enough for the test.
limit_ms=16000
KESTRAVA_DECODE_LIMIT_MS=$limit_ms "$kestrava" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!

find_main_window
wait_painted

# The window's region of a fresh screenshot, and what share of it is near one colour.
window_shot() {
    shot root
    convert "$artifacts/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$artifacts/window.png"
}
share_of() { # colour
    convert "$artifacts/window.png" -fuzz 10% -fill black +opaque "$1" -fill white -opaque "$1" \
        -colorspace gray -format '%[fx:mean]' info:
}
pixels_of() { awk -v s="$(share_of "$1")" -v n=$((WIDTH * HEIGHT)) 'BEGIN { printf "%d", s * n }'; }
# How many distinct colours the window's region holds: one for a window never drawn.
colours() { convert "$artifacts/window.png" -format '%k' info:; }
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

open_dir_recursively "$pics"
# The walk asks for every thumbnail of the folder at once, the hanging one among them.
walk_started=$(date +%s%N)
elapsed_ms() { echo $((($(date +%s%N) - walk_started) / 1000000)); }

# The walk is now waiting for c_hangs.jpg. Is the window found and answered?
[[ $(xdotool search --onlyvisible --name '^Kestrava 0\.02$' 2>/dev/null | head -1) == "$win" ]] ||
    fail "xdotool does not find the window during the wait"
xdotool getwindowgeometry "$win" >/dev/null || fail "xdotool gets no geometry of the window"
xprop -id "$win" WM_NAME | grep -q 'Kestrava 0.02' || fail "xprop reads no name of the window"

# Cover the window with a magenta one, then take that away: the window must draw itself
# again, since nothing else will.
xmessage -geometry "${WIDTH}x${HEIGHT}+${X}+${Y}" -bg '#ff00ff' -fg '#ff00ff' -buttons '' \
    ' ' 2>/dev/null &
cover_pid=$!
covered() { window_shot && above "$(share_of '#ff00ff')" 0.9; }
within 10 covered || fail "the covering window did not show"
cp "$artifacts/window.png" "$artifacts/covered.png"
kill "$cover_pid"
wait "$cover_pid" 2>/dev/null
redrawn() { window_shot && ! above "$(share_of '#ff00ff')" 0.001 && (($(colours) > 8)); }
within 5 redrawn || fail "the window was not redrawn after it was uncovered ($(share_of '#ff00ff') magenta, $(colours) colours)"
cp "$artifacts/window.png" "$artifacts/uncovered.png"
# The pane shows the first picture, drawn before the wait began.
above "$(share_of '#ff0000')" 0.05 || fail "the redrawn window does not show the first picture"
uncovered_at=$(elapsed_ms)

# A resize: the window takes its new size and draws all of it.
old_width=$WIDTH old_height=$HEIGHT
xdotool windowsize "$win" $((WIDTH + 160)) $((HEIGHT + 100))
resized() {
    eval "$(xdotool getwindowgeometry --shell "$win")"
    ((WIDTH == old_width + 160 && HEIGHT == old_height + 100)) || return 1
    window_shot
    # The band the window grew by on the right, where nothing was drawn before.
    convert "$artifacts/window.png" -crop "160x${HEIGHT}+${old_width}+0" +repage \
        "$artifacts/band.png"
    local band
    band=$(convert "$artifacts/band.png" -format '%[fx:mean] %k' info:)
    above "${band% *}" 0.3 && ((${band#* } > 2))
}
within 10 resized || fail "the window was not drawn at its new size"
cp "$artifacts/window.png" "$artifacts/resized.png"
checked_at=$(elapsed_ms)

# All of that happened while the walk waited: the strip, which the walk fills at its end,
# is still empty, and it shows the thumbnails only once the limit has passed since the walk
# asked for the file. Then it shows those of the pictures after the first (which the
# selection tints) but for the hanging file.
thumbnails_shown() {
    window_shot
    local c
    for c in '#00ff00' '#0000ff' '#ffff00'; do
        (($(pixels_of "$c") >= 800)) || return 1
    done
}
thumbnails_shown && fail "the walk ended before the checks did, after $(elapsed_ms) ms"
within 30 thumbnails_shown || fail "the walk did not end with the thumbnails"
ended_at=$(elapsed_ms)
((ended_at >= limit_ms - 500)) ||
    fail "the walk ended after $ended_at ms, before the limit of $limit_ms ms"
shot gathered
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
echo "hanging_file: during the wait the window was found, redrawn after uncovering" \
    "($uncovered_at ms) and after a resize ($checked_at ms); the walk ended at $ended_at ms" \
    "(limit $limit_ms ms)"
echo "hanging_file: screenshots in $artifacts"
