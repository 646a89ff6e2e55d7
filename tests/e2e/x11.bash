# Shared by the real-window tests: a display of their own, polling, screenshots, clean-up.
# The including script sets `artifacts` and `name` first.

work=$(mktemp -d)
xvfb_pid=
app_pid=
bus_pid=

fail() {
    echo "$name: $*" >&2
    [[ -s $artifacts/kestrava.log ]] && sed 's/^/kestrava: /' "$artifacts/kestrava.log" >&2
    exit 1
}

cleanup() {
    [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Polls a command until it succeeds, for at most $1 seconds.
until_true() {
    local limit=$(($1 * 10))
    shift
    for ((i = 0; i < limit; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

shot() { import -window root "$artifacts/$1.png"; }

# Xvfb picks a free display number and writes it to fd 3. A test may set `screen` first.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 "${screen:-1024x768}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    until_true 20 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    export DISPLAY=:$(head -1 "$work/display")
    unset WAYLAND_DISPLAY
    export QT_QPA_PLATFORM=xcb
    export XDG_RUNTIME_DIR=$work/runtime
    mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# The display the tests that run on both X11 and Wayland start.
start_display() { start_xvfb; }

# A session bus of the test's own, and Qt's widgets on its accessibility bus without a screen
# reader asking for them: what tests/e2e/atspi.py reads. The accessibility bus keeps its
# socket in a runtime folder of its own, out of the one the program is watched in.
start_bus() {
    mkdir -m 700 "$work/bus-runtime"
    XDG_RUNTIME_DIR=$work/bus-runtime dbus-daemon --session --fork --print-address=3 --print-pid=4 \
        3>"$work/bus" 4>"$work/bus.pid" || fail "no session bus"
    bus_pid=$(cat "$work/bus.pid")
    DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus")
    export DBUS_SESSION_BUS_ADDRESS QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
}
atspi() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/atspi.py" "$@" 2>>"$work/atspi.log"; }

# Waits for the program to end; sets `status` to its exit code.
wait_for_end() {
    ended() { ! kill -0 "$app_pid" 2>/dev/null; }
    until_true "$1" ended || fail "the program did not end: $2"
    wait "$app_pid"
    status=$?
    app_pid=
}

# Finds the program's main window by its title; sets `win` and its geometry X Y WIDTH HEIGHT.
find_main_window() {
    window_id() { xdotool search --onlyvisible --name '^Kestrava 0\.02$' 2>/dev/null | head -1; }
    has_window() { [[ -n $(window_id) ]]; }
    until_true 60 has_window || fail "no visible window titled 'Kestrava 0.02'"
    win=$(window_id)
    eval "$(xdotool getwindowgeometry --shell "$win")"
}

# Waits until the window is painted: its area is no longer the black of an empty screen.
wait_painted() {
    painted() {
        shot root
        local mean
        mean=$(convert "$artifacts/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" -format '%[fx:mean]' info:)
        awk -v m="$mean" 'BEGIN { exit !(m > 0.5) }'
    }
    until_true 30 painted || fail "the window was never painted"
}

# Clicks File, at the left end of the menu bar, and waits for its menu, a second window of
# the program; sets `menu` and its geometry M_X M_Y M_WIDTH M_HEIGHT.
open_file_menu() {
    xdotool mousemove --sync $((X + 18)) $((Y + 10)) click 1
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
}

# Clicks item $1 of File's five items of equal height, counted from 0: Open, Open Dir, Open
# Dir Recursively, Clear, Exit.
choose_file_item() { # index
    open_file_menu
    shot menu-open
    xdotool mousemove --sync $((M_X + M_WIDTH / 2)) $((M_Y + M_HEIGHT * (2 * $1 + 1) / 10)) click 1
}

# Waits for Qt's file dialog with this title, types the text into its name field and presses
# Return: returns once the dialog has taken the text and gone.
answer_file_dialog() { # title text what
    local title="^$1\$" text=$2 what=$3
    dialog_id() { xdotool search --onlyvisible --name "$title" 2>/dev/null | head -1; }
    has_dialog() { [[ -n $(dialog_id) ]]; }
    until_true 20 has_dialog || fail "$what did not show its dialog"
    dialog=$(dialog_id)
    shot dialog
    # The dialog's name field has the focus: replace what it holds with the text.
    xdotool windowfocus --sync "$dialog" 2>/dev/null
    xdotool key --clearmodifiers ctrl+a
    xdotool type --delay 20 "$text"
    shot dialog-typed
    # The name field offers completions in a popup of its own, which may open a moment after
    # the typing and then takes a Return for itself. So Return is pressed until the dialog has
    # gone, each press waiting for what it changes (the popup opening or closing, or the
    # dialog going), all within 20 seconds.
    no_dialog() { ! has_dialog; }
    completion_open() {
        local id
        for id in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
            [[ $id == "$win" || $id == "$dialog" ]] || return 0
        done
        return 1
    }
    popup_state() { completion_open && echo open || echo closed; }
    answered() { no_dialog || [[ $(popup_state) != "$before" ]]; }
    local deadline=$((SECONDS + 20)) before
    while has_dialog && ((SECONDS < deadline)); do
        before=$(popup_state)
        xdotool key --clearmodifiers Return
        until_true 5 answered
    done
    no_dialog || fail "the dialog of $what did not accept '$text'"
}

# File > Open Dir Recursively, the folder's path typed into Qt's directory dialog, Return:
# returns once the dialog has taken the path and gone.
open_dir_recursively() { # folder
    choose_file_item 2
    answer_file_dialog 'Select directory to recursively add images from' "$1" "Open Dir Recursively"
}

# Selects the last entry of the list: End in the file list.
select_last_entry() {
    xdotool mousemove --sync $((X + 40)) $((Y + 52)) click 1
    xdotool key --clearmodifiers End
}

# Whether a window with this title is shown.
window_shown() { [[ -n $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null) ]]; }

# Waits for the program's question with this title and answers OK, Return on its default
# button.
answer_question() { # title what
    local title="^$1\$"
    question_id() { xdotool search --onlyvisible --name "$title" 2>/dev/null | head -1; }
    has_question() { [[ -n $(question_id) ]]; }
    until_true 20 has_question || fail "$2 did not ask its question"
    shot question
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before the question was answered"
    xdotool windowfocus --sync "$(question_id)" 2>/dev/null
    xdotool key --clearmodifiers Return
}

# How many pixels of a region of the window's last screenshot lie within `tolerance` of each
# colour, in every channel. Each picture is one colour, which smooth resampling keeps; the
# selected thumbnail is tinted by the selection, hence a tolerance.
counts() { # width height x y tolerance colour...
    local w=$1 h=$2 x=$3 y=$4 tol=$5
    shift 5
    convert "$artifacts/window.png" -crop "${w}x${h}+${x}+${y}" +repage -depth 8 txt:- |
        awk -v tol="$tol" -v colours="$*" '
            function digit(s) { return index("0123456789ABCDEF", s) - 1 }
            function hex(s) { return digit(substr(s, 1, 1)) * 16 + digit(substr(s, 2, 1)) }
            function near(a, b) { return (a > b ? a - b : b - a) <= tol }
            BEGIN { n = split(toupper(colours), c, " ") }
            NR > 1 { p = toupper($3); sub("#", "", p)
                     for (i = 1; i <= n; i++) {
                         q = c[i]; sub("#", "", q)
                         if (near(hex(substr(p, 1, 2)), hex(substr(q, 1, 2))) &&
                             near(hex(substr(p, 3, 2)), hex(substr(q, 3, 2))) &&
                             near(hex(substr(p, 5, 2)), hex(substr(q, 5, 2)))) k[i]++ } }
            END { for (i = 1; i <= n; i++) printf "%d ", k[i] + 0; print "" }'
}
window_shot() {
    shot root
    convert "$artifacts/root.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$artifacts/window.png"
}
# Polls a command until it succeeds, for at most $1 seconds of the clock.
within() {
    local end=$((SECONDS + $1))
    shift
    while ((SECONDS < end)); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}

# The window's parts in its screenshot, from its geometry: the strip is its bottom fifth,
# the pane lies right of the file list and above the strip.
window_regions() {
    strip_height=$((HEIGHT / 5))
    strip_y=$((HEIGHT - strip_height))
    pane_w=$((WIDTH * 6 / 10))
    pane_x=$((WIDTH - pane_w - 10))
    pane_y=60
    pane_h=$((strip_y - pane_y - 40))
}
