#!/usr/bin/env bash
# Builds the Windows resources with Debian's mingw-w64 resource compiler and reads them back:
# the icon group MAINICON with its six images, the version record and the manifest.
#   bash windows_rc.sh <resources folder> <artifacts folder>
set -euo pipefail
resources=$1
out=$2/windows_rc
mkdir -p "$out"

windres=x86_64-w64-mingw32-windres
command -v "$windres" >/dev/null ||
    { echo "windows_rc: $windres is missing; scripts/install-deps.sh installs it" >&2; exit 1; }

# Without the mingw C compiler, the host's preprocessor does: the file needs no headers.
"$windres" --preprocessor=cpp -I "$resources" -i "$resources/kestrava.rc" -O res \
    -o "$out/kestrava.res"
"$windres" -i "$out/kestrava.res" -O rc -o "$out/kestrava.decompiled.rc"

failed=0
expect() {
    local what=$1 pattern=$2 count=${3:-1}
    local found
    found=$(grep -cE -- "$pattern" "$out/kestrava.decompiled.rc" || true)
    if [[ $found -ne $count ]]; then
        echo "windows_rc: expected $count x $what, found $found" >&2
        failed=1
    fi
}
expect "icon group MAINICON" '^"MAINICON" 14 /\* RT_GROUP_ICON \*/'
expect "icon image" '^[0-9]+ 3 /\* RT_ICON \*/' 6
expect "version record" '^1 VERSIONINFO'
expect "file version 0.02" 'VALUE "FileVersion", "0\.02"'
expect "manifest" '^1 24 /\* RT_MANIFEST \*/'
expect "common controls 6" 'Microsoft\.Windows\.Common-Controls"" version=""6\.0\.0\.0'
expect "asInvoker" 'requestedExecutionLevel level=""asInvoker""'
[[ $failed -eq 0 ]] && echo "windows_rc: MAINICON (6 images), VERSIONINFO and the manifest build"
exit $failed
