#!/usr/bin/env bash
# Checks that every include of the program's own code points down the house:
#   the window (src/*) -> decoding/ -> platform/ -> system/, protocol/ below decoding/ and the
#   helper, the helper on protocol/, system/ and PictureRules alone. PictureRules, the pure
#   rules of sizes and scaling, stand on system/ alone, so every room above may use them.
# Prints each include that points the other way and fails when there is one.
#   scripts/arrows.sh [SRC_DIR]     (src/ of this tree by default)
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
[[ -d $src ]] || { echo "arrows: no folder $src" >&2; exit 2; }

# What each room may include besides itself; "top:NAME" is one file of src/ itself.
allowed() {
    case $1 in
    system) echo "" ;;
    protocol) echo "system" ;;
    platform) echo "system top:PictureRules.h" ;;
    rules) echo "system" ;;
    decoding) echo "platform protocol system top:PictureRules.h" ;;
    helper) echo "protocol system top:PictureRules.h" ;;
    top) echo "top decoding platform protocol system" ;;
    esac
}

back=0
files=0
includes=0
while IFS= read -r -d '' file; do
    rel=${file#"$src"/}
    case $rel in
    */*) room=${rel%%/*} ;;
    PictureRules.*) room=rules ;;
    *) room=top ;;
    esac
    [[ -n $(allowed "$room") || $room == system ]] || continue
    files=$((files + 1))
    while IFS= read -r target; do
        # Qt's generated form headers belong to the file that includes them.
        [[ $target == ui_* ]] && continue
        if [[ $target == */* ]]; then
            to=${target%%/*}
        elif [[ -e $(dirname "$file")/$target ]]; then
            to=$room
        elif [[ -e $src/$target ]]; then
            to=top:$target
        else
            continue
        fi
        includes=$((includes + 1))
        [[ $to == "$room" || ($room == top && $to == top:*) ]] && continue
        ok=0
        for a in $(allowed "$room"); do
            [[ $to == "$a" ]] && ok=1
        done
        if ((!ok)); then
            echo "back arrow: $rel includes \"$target\" (${room} may include only: $(allowed "$room"))"
            back=$((back + 1))
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if ((back)); then
    echo "arrows: $back include(s) point up the house" >&2
    exit 1
fi
echo "arrows: all $includes includes of the program's own code in $files files point down the house"
