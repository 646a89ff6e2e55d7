#!/usr/bin/env bash
# An hour of the real window under Xvfb, used at random but as a person would: File's
# commands (Open, Open Dir, Open Dir Recursively, Clear) over a mix of healthy pictures, hostile
# files and a FUSE share that stalls, clicks and keys in both lists, Stop at random moments,
# drops of files and folders, resizes, and the close question answered Cancel. Each minute it
# samples the program's and its helpers' resident memory and descriptors; an assistive client
# asks the window for its name every half second throughout. At the end the program must
# live, its two lists hold as many entries each, no message box be left, and the window
# answer.
#   bash soak.sh <path of kestrava> <artifacts folder> [MINUTES]   (default 60)
# Prints the figures and writes them, with every sample, to the artifacts folder. Needs
# dbus-run-session and AT-SPI (scripts/install-deps.sh installs them); without /dev/fuse the
# share is left out.
set -uo pipefail

kestrava=$(realpath "$1")
artifacts=$2/soak
minutes=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${KESTRAVA_SOAK_BUS:-} ]]; then
    # A session bus of its own, for the assistive bus and nothing else.
    KESTRAVA_SOAK_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
name=soak
source "$here/x11.bash"
start_xvfb
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$artifacts/at-spi.log" 2>&1 &
bus_pid=$!

# The folder mix: healthy pictures of every format and shape, hostile files, a stalling share.
mix=$work/mix
mkdir -p "$mix/healthy/deeper" "$mix/hostile" "$work/source/sub" "$mix/share"
colours=(red green blue yellow cyan magenta orange purple white grey)
for i in "${!colours[@]}"; do
    c=${colours[$i]}
    convert -size $((120 + i * 40))x$((90 + i * 17)) "gradient:$c-black" "$mix/healthy/$i-$c.jpg"
    convert -size $((60 + i * 9))x$((140 - i * 5)) "xc:$c" "$mix/healthy/$i-$c.png"
    convert -size 64x48 "xc:$c" "$mix/healthy/deeper/$i-$c.bmp"
    convert -size 80x80 "xc:$c" "$mix/healthy/deeper/$i-$c.gif"
    convert -size 100x75 "gradient:$c-white" -interlace JPEG "$work/source/$i-$c.jpg"
    convert -size 50x50 "xc:$c" "$work/source/sub/$i-$c.png"
done
convert -size 3000x2000 gradient:navy-gold -interlace JPEG "$mix/healthy/large-progressive.jpg"
# Hostile: a progressive JPEG whose 20,000 empty scans hang its decoder, files that break off,
# a PNG named .jpg, nothing at all, noise under every extension, a header that claims a giant.
{
    printf '\xff\xd8\xff\xdb\x00\x43\x00'
    printf '\x01%.0s' {1..64}
    printf '\xff\xc2\x00\x0b\x08\x20\x00\x20\x00\x01\x01\x11\x00'
    printf '\xff\xc4\x00\x14\x00\x01'
    printf '\x00%.0s' {1..16}
    printf '\xff\xda\x00\x08\x01\x01\x00\x00\x00\x01'
    printf '\xff\xda\x00\x08\x01\x01\x00\x00\x00\x10%.0s' {1..20000}
    printf '\xff\xd9'
} >"$mix/hostile/hangs.jpg"
head -c 2000 "$mix/healthy/3-yellow.jpg" >"$mix/hostile/cut.jpg"
head -c 300 "$mix/healthy/4-cyan.png" >"$mix/hostile/cut.png"
cp "$mix/healthy/5-magenta.png" "$mix/hostile/png-named.jpg"
: >"$mix/hostile/empty.jpg"
for ext in jpg png bmp gif tif; do head -c 4096 /dev/urandom >"$mix/hostile/noise.$ext"; done
printf '/* XPM */\nstatic char *x[] = {\n"60000 60000 1 1",\n"a c #ff0000",\n"a"};\n' \
    >"$mix/hostile/giant.xpm"
cp "$mix/healthy/0-red.jpg" "$mix/hostile/0-red.jpg"

fuse_pid=
if [[ -c /dev/fuse ]] && command -v fusermount3 >/dev/null &&
    /usr/bin/python3 -c 'import fusepy' 2>/dev/null; then
    # Each listing and open named here stalls once for 8 s.
    /usr/bin/python3 "$here/stalling_fs.py" "$work/source" "$mix/share" 8 sub 3-yellow.jpg \
        >"$artifacts/fuse.log" 2>&1 &
    fuse_pid=$!
    mounted() { mountpoint -q "$mix/share"; }
    until_true 20 mounted || fail "the stalling share was not mounted"
else
    echo "soak: no FUSE here: the share is left out"
fi
folders=("$mix" "$mix/healthy" "$mix/healthy/deeper" "$mix/hostile" "$mix/share" "$mix/share/sub")
files=("$mix/healthy/2-blue.jpg" "$mix/healthy/large-progressive.jpg" "$mix/hostile/hangs.jpg"
       "$mix/hostile/png-named.jpg" "$mix/hostile/noise.png" "$mix/share/1-green.jpg")

stop_all() {
    [[ -n ${probe_pid:-} ]] && kill "$probe_pid" 2>/dev/null
    [[ -n $fuse_pid ]] && { fusermount3 -u "$mix/share" 2>/dev/null || umount -l "$mix/share"; }
    [[ -n $fuse_pid ]] && kill "$fuse_pid" 2>/dev/null
    kill "$bus_pid" 2>/dev/null
    cleanup
}
trap stop_all EXIT

"$kestrava" >"$artifacts/kestrava.log" 2>&1 &
app_pid=$!
find_main_window
wait_painted
/usr/bin/python3 "$here/soak_probe.py" watch "$app_pid" "$artifacts/assistive.log" &
probe_pid=$!

# The program's other visible windows: menus, dialogs and message boxes.
others() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        [[ $id == "$win" ]] || echo "$id"
    done
}
boxes_answered=0
# Answers what the program asks unasked for (a message box) with its default button.
answer_boxes() {
    local id title
    for id in $(others); do
        title=$(xdotool getwindowname "$id" 2>/dev/null)
        if [[ $title == kestrava || $title == Confirmation || $title == *rror* ]]; then
            xdotool windowfocus --sync "$id" 2>/dev/null
            # The close question, come late, is answered Cancel like every other.
            if [[ $title == Confirmation ]]; then
                xdotool key --clearmodifiers Escape
            else
                xdotool key --clearmodifiers Return
            fi
            boxes_answered=$((boxes_answered + 1))
            echo "$(date +%T) answered a box titled '$title'" >>"$artifacts/actions.log"
        fi
    done
}

menu_item() { # 1 Open, 2 Open Dir, 3 Open Dir Recursively, 4 Clear
    open_file_menu
    xdotool mousemove --sync $((M_X + M_WIDTH / 2)) $((M_Y + (2 * $1 - 1) * M_HEIGHT / 10)) click 1
}

# Types the path into the file or directory dialog that the last command opened and presses
# Return until it has gone; Escape when it will not take the path.
answer_dialog() { # path
    local dialog= id
    dialog_up() {
        for id in $(others); do
            [[ $(xdotool getwindowname "$id" 2>/dev/null) == kestrava ]] && continue
            dialog=$id
            return 0
        done
        return 1
    }
    # A busy window runs the command only once its walk is over, or not at all when Stopped.
    until_true 15 dialog_up || return 0
    xdotool windowfocus --sync "$dialog" 2>/dev/null
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 15 "$1"
    local deadline=$((SECONDS + 15))
    gone() { ! xdotool getwindowname "$dialog" >/dev/null 2>&1 || [[ -z $(others) ]]; }
    while ! gone && ((SECONDS < deadline)); do
        xdotool key --clearmodifiers Return
        sleep 0.7
    done
    gone || { xdotool key --clearmodifiers Escape; sleep 0.5; }
    gone || xdotool key --clearmodifiers Escape
}

pick() { local a=("$@"); echo "${a[RANDOM % ${#a[@]}]}"; }
click_in() { # x y width height
    xdotool mousemove --sync $((X + $1 + RANDOM % $3)) $((Y + $2 + RANDOM % $4)) click 1
}

act() {
    local roll=$((RANDOM % 100)) what
    window_regions
    if ((roll < 12)); then
        what="Open Dir Recursively"
        menu_item 3 && answer_dialog "$(pick "${folders[@]}")"
    elif ((roll < 22)); then
        what="Open Dir"
        menu_item 2 && answer_dialog "$(pick "${folders[@]}")"
    elif ((roll < 28)); then
        what="Open"
        menu_item 1 && answer_dialog "$(pick "${files[@]}")"
    elif ((roll < 33)); then
        what=Clear
        menu_item 4
    elif ((roll < 50)); then
        what="click in the file list"
        click_in 10 40 $((WIDTH - pane_w - 30)) $((strip_y - 80))
        xdotool key --clearmodifiers "$(pick Down Up Home End Next Prior Down Down)"
    elif ((roll < 65)); then
        what="click in the strip"
        click_in 10 $((strip_y + 5)) $((WIDTH - 20)) $((strip_height - 15))
        xdotool key --clearmodifiers "$(pick Right Left Home End Right)"
    elif ((roll < 77)); then
        what=Stop
        xdotool mousemove --sync $((X + WIDTH - 56)) $((Y + HEIGHT - 45)) click 1
    elif ((roll < 82)); then
        local dropped=("$(pick "${folders[@]}")" "$(pick "${files[@]}")")
        what="drop of ${dropped[*]}"
        /usr/bin/python3 "$here/soak_probe.py" drop "$win" $((X + WIDTH / 2)) $((Y + HEIGHT / 3)) \
            "${dropped[@]:0:$((1 + RANDOM % 2))}" 2>>"$artifacts/actions.log"
    elif ((roll < 88)); then
        local w=$((500 + RANDOM % 500)) h=$((380 + RANDOM % 380))
        what="resize to ${w}x$h"
        xdotool windowsize --sync "$win" "$w" "$h" 2>/dev/null
        eval "$(xdotool getwindowgeometry --shell "$win")"
    elif ((roll < 93)); then
        what="close, answered Cancel"
        /usr/bin/python3 "$here/soak_probe.py" close "$win"
        question() {
            local id
            for id in $(others); do
                [[ $(xdotool getwindowname "$id" 2>/dev/null) == Confirmation ]] && {
                    echo "$id"
                    return 0
                }
            done
            return 1
        }
        # A busy window refuses to close without asking.
        if until_true 3 question >/dev/null; then
            local q
            q=$(question)
            xdotool windowfocus --sync "$q" 2>/dev/null
            xdotool key --clearmodifiers Escape
            closes_cancelled=$((closes_cancelled + 1))
        fi
    else
        what="keys in the focused list"
        local k
        for k in 1 2 3 4 5; do xdotool key --clearmodifiers "$(pick Down Right Up Left)"; done
    fi
    echo "$(date +%T) $what" >>"$artifacts/actions.log"
    actions=$((actions + 1))
}

# Resident kilobytes and open descriptors of the program and, summed, of its helpers.
sample() {
    local rss fds hrss=0 hfds=0 helpers=0 h
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$app_pid/status" 2>/dev/null)
    fds=$(ls "/proc/$app_pid/fd" 2>/dev/null | wc -l)
    for h in $(pgrep -P "$app_pid"); do
        helpers=$((helpers + 1))
        hrss=$((hrss + $(awk '/^VmRSS/ { print $2 }' "/proc/$h/status" 2>/dev/null || echo 0)))
        hfds=$((hfds + $(ls "/proc/$h/fd" 2>/dev/null | wc -l)))
    done
    echo "$(((SECONDS - began) / 60)) ${rss:-0} $fds $helpers $hrss $hfds" >>"$artifacts/samples.txt"
}

echo "minute rss_kb fds helpers helpers_rss_kb helpers_fds" >"$artifacts/samples.txt"
actions=0 closes_cancelled=0
began=$SECONDS
end=$((began + minutes * 60))
next_sample=$began
shot_every=$((SECONDS + 300))
while ((SECONDS < end)); do
    if ! kill -0 "$app_pid" 2>/dev/null; then
        wait "$app_pid"
        fail "the program ended (status $?) after $(((SECONDS - began) / 60)) minutes"
    fi
    if ((SECONDS >= next_sample)); then
        sample
        next_sample=$((next_sample + 60))
    fi
    if ((SECONDS >= shot_every)); then
        shot "minute-$(((SECONDS - began) / 60))"
        shot_every=$((SECONDS + 300))
    fi
    act
    answer_boxes
    sleep "0.$((RANDOM % 10))"
done

# The end: Stop, the walk's end awaited, what the program asks answered, then the checks.
xdotool mousemove --sync $((X + WIDTH - 56)) $((Y + HEIGHT - 45)) click 1
sleep 25
answer_boxes
sample
shot end
kill -0 "$app_pid" 2>/dev/null || fail "the program ended at the very end"
left=$(others | wc -l)
xprop -id "$win" WM_NAME | grep -q 'Kestrava 0.02' || fail "the window does not answer xprop"
mapfile -t counts_of < <(/usr/bin/python3 "$here/soak_probe.py" lists "$app_pid")
kill "$probe_pid" 2>/dev/null
probe_pid=
longest=$(awk 'NF == 2 && $2 > m { m = $2 } END { printf "%.3f", m + 0 }' "$artifacts/assistive.log")
errors=$(grep -c '^error' "$artifacts/assistive.log")
rss_at_5=$(awk '$1 == 5 { print $2; exit }' "$artifacts/samples.txt")
rss_end=$(tail -1 "$artifacts/samples.txt" | awk '{ print $2 }')
growth_mb=$(((rss_end - ${rss_at_5:-$rss_end}) / 1024))
{
    echo "soak: $minutes minutes, $actions actions, $closes_cancelled close questions answered Cancel, $boxes_answered message boxes answered"
    echo "soak: program alive; message boxes left: $left; list entries: ${counts_of[*]}"
    echo "soak: longest assistive question: $longest s ($errors unanswered)"
    echo "soak: resident memory after 5 minutes ${rss_at_5:-?} kB, at the end $rss_end kB ($growth_mb MB more)"
} | tee "$artifacts/figures.txt"
status=0
((left == 0)) || { echo "soak: $left windows besides the main one are left" >&2; status=1; }
if ((${#counts_of[@]} >= 2)) && [[ ${counts_of[0]} != "${counts_of[1]}" ]]; then
    echo "soak: the lists are not parallel (${counts_of[*]})" >&2
    status=1
fi
((${#counts_of[@]} >= 2)) || { echo "soak: the lists were not found on the assistive bus" >&2; status=1; }
awk -v l="$longest" 'BEGIN { exit !(l <= 1.0) }' || { echo "soak: an assistive question waited $longest s" >&2; status=1; }
if [[ -n $rss_at_5 ]] && ((growth_mb > 50)); then
    echo "soak: resident memory grew by $growth_mb MB" >&2
    status=1
fi
exit $status
