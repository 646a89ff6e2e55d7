# The real-window tests on Wayland: a headless Weston of their own, screenshots from Weston,
# and the program driven over the accessibility bus (tests/e2e/atspi.py), since nothing can
# send a Wayland client input from outside. What does not depend on the display comes from
# x11.bash; the rest is replaced here under the same names. The including script sets
# `artifacts` and `name` first, and may set `screen` (WIDTHxHEIGHT).

source "$(dirname "${BASH_SOURCE[0]}")/x11.bash"
weston_pid=
presses=()

cleanup() {
    local pid
    for pid in "${presses[@]}" $app_pid $weston_pid $bus_pid; do kill "$pid" 2>/dev/null; done
    rm -rf "$work"
}

start_display() {
    export XDG_RUNTIME_DIR=$work/runtime
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    # A black desktop without a panel: the window is what is not black in a screenshot.
    printf '[core]\nidle-time=0\n[shell]\nbackground-color=0xff000000\npanel-position=none\n' \
        >"$work/weston.ini"
    local size=${screen:-1024x768}
    # --debug lets weston-screenshooter take screenshots.
    weston --config="$work/weston.ini" --backend=headless-backend.so --use-pixman \
        --shell=desktop-shell.so --socket=kestrava-e2e --width="${size%x*}" --height="${size#*x}" \
        --debug >"$work/weston.log" 2>&1 </dev/null &
    weston_pid=$!
    until_true 20 test -S "$XDG_RUNTIME_DIR/kestrava-e2e" || fail "weston did not start: $(cat "$work/weston.log")"
    export WAYLAND_DISPLAY=kestrava-e2e QT_QPA_PLATFORM=wayland
    unset DISPLAY
    start_bus
    # Without Qt's own title bar the window's area is its client area, as an X11 window's is.
    export QT_WAYLAND_DISABLE_WINDOWDECORATION=1
    # The headless output has no seat, and Qt 6.4's Wayland text input then reaches for the
    # missing seat when a line edit draws its cursor; a desktop always has a seat.
    export QT_IM_MODULE=none
}

shot() {
    local dir=$work/shots
    mkdir -p "$dir"
    rm -f "$dir"/*.png
    (cd "$dir" && timeout 20 weston-screenshooter) >>"$work/screenshooter.log" 2>&1 ||
        fail "weston-screenshooter failed: $(cat "$work/screenshooter.log")"
    mv "$dir"/*.png "$artifacts/$1.png"
}

# Finds the main window by its title; sets its geometry X Y WIDTH HEIGHT in the screen's
# pixels: its size as the accessibility bus tells it (times `scale`, when the test sets the
# program's), its place where a screenshot shows an area of that size.
find_main_window() {
    atspi wait 'Kestrava 0.02' 60 || fail "no window titled 'Kestrava 0.02'"
    read -r WIDTH HEIGHT < <(atspi size 'Kestrava 0.02')
    WIDTH=$((WIDTH * ${scale:-1})) HEIGHT=$((HEIGHT * ${scale:-1}))
    placed() {
        shot root
        local box
        box=$(convert "$artifacts/root.png" -format '%@' info:)
        [[ $box == "${WIDTH}x${HEIGHT}+"* ]] || return 1
        box=${box#*+}
        X=${box%+*} Y=${box#*+}
    }
    within 30 placed || fail "the window of ${WIDTH}x${HEIGHT} was never shown whole"
}

# Chooses item $1 of File, counted from 0, through its accessible action.
choose_file_item() { # index
    local items=(Open 'Open Dir' 'Open Dir Recursively' Clear Exit)
    # A command that shows a modal dialog answers only once the dialog has ended.
    atspi press 'Kestrava 0.02' 'menu item' "${items[$1]}" &
    presses+=($!)
}

# Waits for Qt's file dialog with this title, puts the text into its name field and presses
# its Open or Choose button: returns once the dialog has taken the text and gone.
answer_file_dialog() { # title text what
    local title=$1 text=$2 what=$3 field='File name:' button=Open
    [[ $title == Select* ]] && field='Directory:' button=Choose
    atspi wait "$title" 20 || fail "$what did not show its dialog"
    shot dialog
    atspi type "$title" text "$field" "$text" || fail "the dialog of $what has no field '$field'"
    shot dialog-typed
    atspi press "$title" 'push button' "$button" || fail "the dialog of $what has no $button button"
    atspi gone "$title" 20 || fail "the dialog of $what did not accept '$text'"
}

# Selects the last entry of the list: its thumbnail, the strip's last item.
select_last_entry() {
    atspi select-last 'Kestrava 0.02' Thumbnails || fail "the strip has no item to select"
}

# Whether a window with this title is shown.
window_shown() { atspi wait "$1" 0; }

# Waits for the program's question with this title and presses its OK.
answer_question() { # title what
    atspi wait "$1" 20 || fail "$2 did not ask its question"
    shot question
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before the question was answered"
    atspi press "$1" 'push button' OK || fail "the question has no OK button"
}
