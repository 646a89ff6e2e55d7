#!/usr/bin/env bash
# The pictures phones and the web make today, picked with File, Open in a real X window: a
# phone's HEIC (4032 x 3024, Display P3, with a 320 pixel thumbnail), an AVIF and a JPEG XL.
# Each shows in the strip in its own colours on an sRGB screen, and the pane shows the first,
# converted from Display P3. Screenshots go to the artifacts folder.
#   bash modern_formats.sh <path of kestrava> <artifacts folder> <path of quadrants_p3>
set -uo pipefail

kestrava=$1
artifacts=$2/modern_formats
quadrants_p3=$3
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=modern_formats
source "$(dirname "$0")/x11.bash"

pics=$work/pictures
mkdir -p "$pics"
# Four flat quadrants. PNG24 makes a true-colour file, which every encoder reads as it is.
quadrants() { # width height file
    local w=$(($1 / 2)) h=$(($2 / 2))
    convert \( -size ${w}x${h} xc:'#c82828' -size ${w}x${h} xc:'#28aa3c' +append \) \
        \( -size ${w}x${h} xc:'#323cbe' -size ${w}x${h} xc:'#dcc85a' +append \) -append \
        "PNG24:$3"
}
QT_QPA_PLATFORM=offscreen "$quadrants_p3" 4032 3024 "$work/phone.png" ||
    fail "the phone's picture could not be written"
quadrants 1200 900 "$work/web.png"
# A phone's photo: Display P3, by its ICC profile, with a thumbnail of 320 pixels.
heif-enc -q 85 -t 320 -p preset=ultrafast -o "$pics/a_phone.heic" "$work/phone.png" \
    >"$work/enc.log" 2>&1 || fail "heif-enc: $(cat "$work/enc.log")"
avifenc -s 10 "$work/web.png" "$pics/b_web.avif" >"$work/enc.log" 2>&1 ||
    fail "avifenc: $(cat "$work/enc.log")"
cjxl "$work/web.png" "$pics/c_web.jxl" -d 0.5 >"$work/enc.log" 2>&1 ||
    fail "cjxl: $(cat "$work/enc.log")"
# Display P3's quadrants as sRGB shows them (its red lies beyond sRGB's and is clipped).
p3=('#da001a' '#00ad24' '#2f3cc5' '#e0c741')
srgb=('#c82828' '#28aa3c' '#323cbe' '#dcc85a')

start_xvfb
"$kestrava" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!
find_main_window
wait_painted
window_regions

# File > Open, the folder's path and then the three names typed into Qt's file dialog.
open_file_menu
# Open is the first of five items of equal height.
xdotool mousemove --sync $((M_X + M_WIDTH / 2)) $((M_Y + M_HEIGHT / 10)) click 1
dialog_id() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        [[ $id == "$win" ]] && continue
        eval "$(xdotool getwindowgeometry --shell "$id" | sed 's/^/D_/')"
        ((D_HEIGHT > 200 && D_WIDTH > 200)) && { echo "$id"; return 0; }
    done
    return 1
}
has_dialog() { dialog_id >/dev/null; }
until_true 20 has_dialog || fail "File, Open did not show its file dialog"
dialog=$(dialog_id)
xdotool windowfocus --sync "$dialog" 2>/dev/null
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 20 "$pics/"
xdotool key --clearmodifiers Return
sleep 1
xdotool key --clearmodifiers ctrl+a
xdotool type --delay 20 '"a_phone.heic" "b_web.avif" "c_web.jxl"'
shot dialog-typed
no_dialog() { ! has_dialog; }
for ((i = 0; i < 5; i++)); do
    has_dialog || break
    xdotool key --clearmodifiers Return
    until_true 5 no_dialog
done
no_dialog || fail "the file dialog did not take the three names"

# The first picture in the pane, within 6 levels of Display P3 converted to sRGB, upright
# (red top left); the AVIF's and the JPEG XL's thumbnails in the strip, in sRGB.
pane_shows_phone() {
    window_shot
    read -r -a pane < <(counts "$pane_w" "$pane_h" "$pane_x" "$pane_y" 6 "${p3[@]}")
    for n in "${pane[@]}"; do ((n >= 2000)) || return 1; done
    # Red lies in the pane's top left half, not in its bottom right one.
    read -r -a top_left < <(counts $((pane_w / 2)) $((pane_h / 2)) "$pane_x" "$pane_y" 6 "${p3[0]}")
    read -r -a bottom_right < <(counts $((pane_w / 2)) $((pane_h / 2)) $((pane_x + pane_w / 2)) \
        $((pane_y + pane_h / 2)) 6 "${p3[0]}")
    ((top_left[0] > 4 * bottom_right[0])) || return 1
    read -r -a web < <(counts "$WIDTH" "$strip_height" 0 "$strip_y" 10 "${srgb[@]}")
    # Two thumbnails of about 59 x 44 pixels, a quarter of each per colour.
    for n in "${web[@]}"; do ((n >= 2 * 400)) || return 1; done
}
within 120 pane_shows_phone ||
    fail "the pane does not show the phone's picture upright in its colours (${pane[*]}, red ${top_left[*]} top left, ${bottom_right[*]} bottom right), or the strip the AVIF and the JPEG XL (${web[*]})"
cp "$artifacts/window.png" "$artifacts/opened.png"

# The second thumbnail clicked: the phone's thumbnail, no longer tinted by the selection, is in
# Display P3's colours too, and the pane shows the AVIF.
# The strip's items stand about 75 pixels apart from its left end: the second one's middle.
xdotool mousemove --sync $((X + 115)) $((Y + strip_y + strip_height / 2)) click 1
phone_thumbnail() {
    window_shot
    read -r -a phone < <(counts "$WIDTH" "$strip_height" 0 "$strip_y" 10 "${p3[@]}")
    for n in "${phone[@]}"; do ((n >= 400)) || return 1; done
    read -r -a pane < <(counts "$pane_w" "$pane_h" "$pane_x" "$pane_y" 6 "${srgb[@]}")
    for n in "${pane[@]}"; do ((n >= 2000)) || return 1; done
}
within 60 phone_thumbnail ||
    fail "the phone's thumbnail is not in its colours (${phone[*]}), or the pane does not show the AVIF (${pane[*]})"
cp "$artifacts/window.png" "$artifacts/next.png"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
echo "modern_formats: a HEIC, an AVIF and a JPEG XL picked in File, Open; their thumbnails (P3 ${phone[*]}, sRGB ${web[*]}) and the pane in their colours"
echo "modern_formats: screenshots in $artifacts"
