#!/usr/bin/env bash
# The built program at a scale of 2 (QT_SCALE_FACTOR=2, as on a HiDPI screen), in a real
# window on X11 or Wayland, draws the pane and the thumbnails in device pixels, as the HiDPI
# unit tests check offscreen: detail one device pixel wide survives in a screenshot. The
# pane's picture has two-pixel red and blue columns and twice the pane's size in device
# pixels, so that fitting it halves it; the thumbnail's has one-pixel columns and the
# thumbnail's size in device pixels. Each is
# measured as the runs of red, blue, red one pixel wide in its region of the screenshot: a
# picture scaled at the logical size and then blown up holds none. Both are opened through
# File, Open. Screenshots go to the artifacts folder.
#   bash hidpi.sh <path of kestrava> <artifacts folder> [x11 | wayland]
set -uo pipefail

kestrava=$(readlink -f "$1")
display=${3:-x11}
artifacts=$2/hidpi${3:+.$3}
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=hidpi
screen=1600x1200 scale=2
source "$(dirname "$0")/$display.bash"
start_display
# The pane's and the strip's places come from the accessibility bus, on X11 as well.
[[ -n $bus_pid ]] || start_bus

QT_SCALE_FACTOR=$scale "$kestrava" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!
find_main_window
wait_painted

# Where the pane and the strip lie, in the window's logical pixels, from the accessibility
# bus; the pictures are made to fit them.
region() { # role name: sets rx ry rw rh in the screenshot's pixels
    local box
    box=$(atspi extents 'Kestrava 0.02' "$1" "$2") ||
        fail "no $1 '$2' on the accessibility bus"
    read -r rx ry rw rh <<<"$box"
    rx=$((rx * scale)) ry=$((ry * scale)) rw=$((rw * scale)) rh=$((rh * scale))
}
region filler Picture
pane=("$rx" "$ry" "$rw" "$rh")
region list Thumbnails
strip=("$rx" "$ry" "$rw" "$rh")

pics=$work/pictures
mkdir -p "$pics"
pairs() { # width height file
    convert -size 1x1 xc:'#ff0000' xc:'#ff0000' xc:'#0000ff' xc:'#0000ff' +append \
        -write mpr:pairs +delete -size "$1x$2" tile:mpr:pairs "$3"
}
pairs $((pane[2] * 2)) $((pane[3] * 2)) "$pics/a_pane.png"
# A square thumbnail's picture is 59 logical pixels wide, 118 device pixels: a picture of
# one-pixel columns that size is drawn pixel for pixel, and averaged to purple at 59.
convert -size 1x1 xc:'#ff0000' xc:'#0000ff' +append -write mpr:pair +delete \
    -size 118x118 tile:mpr:pair "$pics/b_thumbnail.png"

choose_file_item 0
answer_file_dialog Open "\"$pics/a_pane.png\" \"$pics/b_thumbnail.png\"" "File, Open"

# How many red, blue, red runs one pixel wide a region of the window's screenshot holds.
triples() { # x y width height
    convert "$artifacts/window.png" -crop "$3x$4+$1+$2" +repage -depth 8 txt:- |
        awk 'function kind(p) { p = toupper(p)
                 if (p ~ /^#[C-F][0-9A-F][0-3][0-9A-F][0-3][0-9A-F]/) return "r"
                 if (p ~ /^#[0-3][0-9A-F][0-3][0-9A-F][C-F][0-9A-F]/) return "b"
                 return "-" }
             NR > 1 { split($1, at, /[,:]/); c[at[1], at[2]] = kind($3)
                      if (at[1] > w) w = at[1]; if (at[2] > h) h = at[2] }
             END { for (y = 0; y <= h; y++) for (x = 1; x < w; x++)
                       n += c[x - 1, y] == "r" && c[x, y] == "b" && c[x + 1, y] == "r"
                   print n + 0 }'
}
sharp() {
    window_shot
    pane_runs=$(triples "${pane[@]}")
    strip_runs=$(triples "${strip[@]}")
    echo "pane $pane_runs strip $strip_runs" >>"$artifacts/runs.txt"
    # Every other column of the pane starts a run, and 58 of the thumbnail's 118 columns.
    ((pane_runs >= pane[2] * pane[3] / 2 * 8 / 10 && strip_runs >= 58 * 118 * 8 / 10))
}
within 60 sharp ||
    fail "not drawn in device pixels: the pane holds $pane_runs one-pixel runs, the strip $strip_runs"
cp "$artifacts/window.png" "$artifacts/sharp.png"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
echo "$name: at scale 2 the pane holds $pane_runs one-pixel runs (of $((pane[2] * pane[3] / 2))), the strip $strip_runs (of $((58 * 118)))"
echo "$name: screenshots in $artifacts"
