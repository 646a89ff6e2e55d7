#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what a Linux desktop needs: the program
# and its helper, the manual pages, the desktop entry (valid, naming the icon, taking the files it is handed and
# the picture types it opens), the AppStream metainfo (valid, naming the entry, the release
# and the same types, and a homepage and screenshot only as the build names them), the icon in six sizes and the package's copyright and changelog.
#   bash install.sh <build folder> <artifacts folder>
set -euo pipefail
build=$1
prefix=$2/install
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

failed=0
metainfo=share/metainfo/io.github.kestrava.Kestrava.metainfo.xml
for f in bin/kestrava libexec/kestrava/kestrava-decoder share/applications/kestrava.desktop \
    $metainfo share/man/man1/kestrava.1.gz share/man/man1/kestrava-decoder.1.gz \
    share/doc/kestrava/copyright share/doc/kestrava/changelog.gz; do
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
    grep -qx 'Exec=kestrava %F' "$desktop" ||
        { echo "install: the entry does not run kestrava with the files it is handed" >&2; failed=1; }
fi
if [[ -e $prefix/$metainfo ]]; then
    appstreamcli validate --no-net --pedantic "$prefix/$metainfo" >"$2/appstream.log" 2>&1 || failed=1
    cat "$2/appstream.log"
    grep -qE '^[EW]: ' "$2/appstream.log" && { echo "install: the metainfo has warnings" >&2; failed=1; }
    # A homepage and a screenshot only where the build was given them, and then those.
    setting() { sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt"; }
    for link in 'url type="homepage":KESTRAVA_PACKAGE_HOMEPAGE' 'image:KESTRAVA_SCREENSHOT_URL'; do
        element=${link%%:*} given=$(setting "${link#*:}")
        named=$(sed -n "s|.*<$element>\(.*\)</${element%% *}>.*|\1|p" "$prefix/$metainfo" | sed 's/&amp;/\&/g')
        [[ $named == "$given" ]] ||
            { echo "install: the metainfo's <$element> is '$named', the build's '$given'" >&2; failed=1; }
    done
    grep -q '<launchable type="desktop-id">kestrava.desktop</launchable>' "$prefix/$metainfo" ||
        { echo "install: the metainfo names no desktop entry" >&2; failed=1; }
    grep -q '<release version="0.02"' "$prefix/$metainfo" ||
        { echo "install: the metainfo names no release 0.02" >&2; failed=1; }
fi
if [[ -e $desktop && -e $prefix/$metainfo ]]; then
    entry_types=$(sed -n 's/^MimeType=//p' "$desktop" | tr ';' '\n' | sed '/^$/d' | sort)
    metainfo_types=$(sed -n 's|.*<mediatype>\(.*\)</mediatype>.*|\1|p' "$prefix/$metainfo" | sort)
    [[ -n $entry_types ]] || { echo "install: the entry names no picture types" >&2; failed=1; }
    [[ $entry_types == "$metainfo_types" ]] || {
        echo "install: the entry's picture types and the metainfo's differ:" >&2
        diff <(echo "$entry_types") <(echo "$metainfo_types") >&2
        failed=1
    }
fi
[[ $failed -eq 0 ]] && echo "install: program, helper, manual pages, desktop entry, metainfo, six icons and copyright in $prefix"
exit $failed
