#!/usr/bin/env bash
# The include check itself: it must name a back arrow in a small tree made for it, and find
# none in the program's sources.
#   bash arrows.sh <repository root> <artifacts folder>
set -euo pipefail
root=$1
tree=$2/arrows
rm -rf "$tree"
mkdir -p "$tree"/src/{system,platform,decoding,helper}
printf '#include "system/Names.h"\n' >"$tree/src/platform/Pane.cpp"
printf '#include "decoding/Client.h"\n#include "Pane.h"\n' >"$tree/src/platform/Picture.cpp"
touch "$tree/src/platform/Pane.h"
printf '#include "platform/Pane.h"\n#include "PictureRules.h"\n' >"$tree/src/decoding/Client.cpp"
printf '#include "decoding/Client.h"\n' >"$tree/src/helper/main.cpp"
touch "$tree/src/PictureRules.h"

if out=$(bash "$root/scripts/arrows.sh" "$tree/src" 2>&1); then
    echo "arrows: a tree with back arrows passed: $out" >&2
    exit 1
fi
for arrow in 'platform/Picture.cpp includes "decoding/Client.h"' \
             'helper/main.cpp includes "decoding/Client.h"'; do
    grep -qF "$arrow" <<<"$out" || { echo "arrows: not named: $arrow; said: $out" >&2; exit 1; }
done
if [[ $(grep -c '^back arrow:' <<<"$out") != 2 ]]; then
    echo "arrows: a downward include was named: $out" >&2
    exit 1
fi

bash "$root/scripts/arrows.sh" "$root/src"
