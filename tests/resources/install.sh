#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what a Linux desktop needs: both
# programs, the desktop entry (valid, naming the icon), the AppStream metainfo (valid,
# naming the entry and the release) and the icon in six sizes.
#   bash install.sh <build folder> <artifacts folder>
set -euo pipefail
build=$1
prefix=$2/install
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

failed=0
metainfo=share/metainfo/io.github.kestrava.Kestrava.metainfo.xml
for f in bin/kestrava bin/kestrava-decoder share/applications/kestrava.desktop $metainfo; do
    [[ -e $prefix/$f ]] || { echo "install: $f is missing" >&2; failed=1; }
done
for size in 16 24 32 48 64 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/kestrava.png
    if [[ ! -e $icon ]]; then
        echo "install: icon ${size}x${size} is missing" >&2; failed=1
    elif [[ $(identify -format '%wx%h' "$icon") != "${size}x${size}" ]]; then
        echo "install: icon ${size}x${size} is $(identify -format '%wx%h' "$icon")" >&2; failed=1
    fi
done
desktop=$prefix/share/applications/kestrava.desktop
if [[ -e $desktop ]]; then
    desktop-file-validate "$desktop" || failed=1
    grep -qx 'Icon=kestrava' "$desktop" || { echo "install: the entry names no icon" >&2; failed=1; }
    grep -qx 'Exec=kestrava' "$desktop" || { echo "install: the entry runs no kestrava" >&2; failed=1; }
fi
if [[ -e $prefix/$metainfo ]]; then
    appstreamcli validate --no-net --pedantic "$prefix/$metainfo" || failed=1
    grep -q '<launchable type="desktop-id">kestrava.desktop</launchable>' "$prefix/$metainfo" ||
        { echo "install: the metainfo names no desktop entry" >&2; failed=1; }
    grep -q '<release version="0.02"' "$prefix/$metainfo" ||
        { echo "install: the metainfo names no release 0.02" >&2; failed=1; }
fi
[[ $failed -eq 0 ]] && echo "install: programs, desktop entry, metainfo and six icons in $prefix"
exit $failed
