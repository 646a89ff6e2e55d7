#!/usr/bin/env bash
# Makes the Debian package of a build with CPack and checks it as a machine that installs it
# would take it: what it holds under /usr, its control fields, a Depends that covers every
# library the two programs link and a Recommends of Qt's Wayland plugin. Unpacked into a
# scratch root, the installed kestrava answers --version and --help, starts the installed kestrava-decoder from its libexec folder and
# shows a picture it decoded; the installed desktop entry, metainfo and manual pages are
# valid; lintian finds neither error nor warning.
#   bash package.sh <build folder> <artifacts folder> [ON when the build is a sanitizer build]
set -uo pipefail
build=$1
out=$2/package
if [[ ${3:-} == ON ]]; then
    echo "package: a sanitizer build is not packaged; the plain build's test packages"
    exit 77
fi
rm -rf "$out"
mkdir -p "$out"
failed=0
fail() { echo "package: $*" >&2; failed=1; }

arch=$(dpkg --print-architecture)
deb=$out/kestrava_0.02_${arch}.deb
if ! (cd "$build" && cpack -G DEB -B "$out") >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log" >&2
    echo "package: cpack failed" >&2
    exit 1
fi
[[ -f $deb ]] || { ls "$out" >&2; echo "package: no $(basename "$deb")" >&2; exit 1; }

# --- contents ---
dpkg-deb --contents "$deb" >"$out/contents" || { echo "package: unreadable" >&2; exit 1; }
paths=$(awk '{ print $6 }' "$out/contents")
helper_path=usr/libexec/kestrava/kestrava-decoder
expected=(
    ./usr/bin/kestrava ./$helper_path
    ./usr/share/man/man1/kestrava.1.gz ./usr/share/man/man1/kestrava-decoder.1.gz
    ./usr/share/applications/kestrava.desktop
    ./usr/share/metainfo/io.github.kestrava.Kestrava.metainfo.xml
    ./usr/share/doc/kestrava/copyright ./usr/share/doc/kestrava/changelog.gz
)
for size in 16 24 32 48 64 256; do
    expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/kestrava.png")
done
for f in "${expected[@]}"; do
    grep -qxF "$f" <<<"$paths" || fail "$f is missing"
done
stray=$(grep -vE '^\./$|^\./usr/$|^\./usr/(bin|share)/|^\./usr/libexec/(kestrava/.*)?$' <<<"$paths")
[[ -z $stray ]] || fail "holds files outside /usr/bin, /usr/libexec/kestrava and /usr/share: $stray"
# The helper is no command: the only program on PATH is kestrava.
commands=$(grep -E '^\./usr/bin/.' <<<"$paths")
[[ $commands == ./usr/bin/kestrava ]] || fail "/usr/bin holds more than kestrava: $commands"
grep -q '^\./usr/local' <<<"$paths" && fail "holds files under /usr/local"
files=$(grep -c '^-' "$out/contents")
((files == ${#expected[@]})) || fail "holds $files files, not ${#expected[@]}: $paths"
not_root=$(awk '$2 != "root/root"' "$out/contents")
[[ -z $not_root ]] || fail "files not owned by root: $not_root"
for program in usr/bin/kestrava $helper_path; do
    grep -qE "^-rwxr-xr-x .* \./$program\$" "$out/contents" || fail "/$program is not executable"
done
# Nothing runs when the package is installed or removed, so removing it leaves nothing.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vx '\./' | sort | tr '\n' ' ')
[[ $control == "./control ./md5sums " ]] || fail "control files beyond control and md5sums: $control"

# --- control fields ---
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == kestrava ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == 0.02 ]] || fail "Version is '$(field Version)'"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
named_address='^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$'
[[ $(field Maintainer) =~ $named_address ]] || fail "Maintainer is '$(field Maintainer)'"
# Maintainer and Homepage are the build's settings, and no Homepage when none is given.
setting() { sed -n "s/^$1:STRING=//p" "$build/CMakeCache.txt"; }
[[ $(field Maintainer) == "$(setting KESTRAVA_PACKAGE_MAINTAINER)" ]] ||
    fail "Maintainer is '$(field Maintainer)', not the build's '$(setting KESTRAVA_PACKAGE_MAINTAINER)'"
[[ $(field Homepage) == "$(setting KESTRAVA_PACKAGE_HOMEPAGE)" ]] ||
    fail "Homepage is '$(field Homepage)', not the build's '$(setting KESTRAVA_PACKAGE_HOMEPAGE)'"
[[ $(field Section) == graphics ]] || fail "Section is '$(field Section)'"
description=$(field Description)
(($(wc -l <<<"$description") >= 3)) || fail "the description has no long text: $description"
[[ $(head -1 <<<"$description") == "picture browser"* ]] || fail "the summary is '$(head -1 <<<"$description")'"
depends=$(field Depends)
echo "package: Depends: $depends"
# Package names, without versions, one per line (alternatives each on their own).
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/:any//; s/[[:space:]]//g' | sed '/^$/d')
for p in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libfreeimage3 qt6-image-formats-plugins; do
    grep -qxF "$p" <<<"$depends_names" || fail "Depends does not name $p"
done
# Every library either program links directly comes from a package Depends names.
for program in kestrava kestrava-decoder; do
    binary=$build/bin/$program
    for lib in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
        path=$(ldd "$binary" | awk -v l="$lib" '$1 == l { print $3 }')
        [[ -n $path ]] || { fail "$program: $lib is not found"; continue; }
        owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1)
        [[ -z $owner ]] && owner=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1)
        [[ -n $owner ]] || { fail "$program: no package holds $path"; continue; }
        grep -qxF "$owner" <<<"$depends_names" || fail "$program links $lib of $owner, which Depends does not name"
    done
done
recommends=$(field Recommends)
[[ $recommends == qt6-wayland ]] || fail "Recommends is '$recommends', not qt6-wayland"
for p in $depends_names qt6-wayland; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        fail "Depends names $p, which is not installed here"
done

# --- unpacked into a scratch root ---
root=$out/root
dpkg -x "$deb" "$root" || { echo "package: dpkg -x failed" >&2; exit 1; }
installed=$root/usr/bin/kestrava
missing_libs=$(ldd "$installed" "$root/$helper_path" | grep 'not found')
[[ -z $missing_libs ]] || fail "installed programs miss libraries: $missing_libs"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$installed" --version 2>"$out/version.err")
status=$?
[[ $status -eq 0 && $version == "Kestrava 0.02"$'\n'"decoder sandbox: "* && $version != *"sandbox: none"* ]] ||
    fail "installed kestrava --version: exit $status, '$version' $(cat "$out/version.err")"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$installed" --help 2>&1)
status=$?
[[ $status -eq 0 && $help == *"[FILE | FOLDER]..."* ]] || fail "installed kestrava --help: exit $status, '$help'"

# Started on a picture in a display of its own, the installed program runs the helper of its
# libexec folder (never one on PATH, where the build's comes first here) and shows the
# picture that helper decoded: a plain colour that covers most of a 160x120 area of the pane.
convert -size 160x120 xc:'#336699' "$out/picture.png"
export XDG_RUNTIME_DIR=$out/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null' EXIT
for _ in $(seq 100); do [[ -s $out/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$out/display") QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
PATH="$build/bin:$PATH" "$installed" "$out/picture.png" >"$out/run.log" 2>&1 &
app=$!
helper=
for _ in $(seq 100); do
    for child in $(pgrep -P "$app"); do
        if [[ $(tr '\0' '\n' <"/proc/$child/cmdline" 2>/dev/null | head -1) == "$root/$helper_path" ]]; then
            helper=$child
        fi
    done
    [[ -n $helper ]] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $helper ]]; then
    fail "the installed kestrava did not start /$helper_path: $(cat "$out/run.log")"
fi
shown=0
for _ in $(seq 60); do
    kill -0 "$app" 2>/dev/null || break
    import -window root "$out/screen.png" 2>/dev/null &&
        shown=$(convert "$out/screen.png" -fuzz 4% -fill black +opaque '#336699' -fill white \
            -opaque '#336699' -colorspace gray -format '%[fx:int(mean*w*h+0.5)]' info:)
    ((shown >= 15000)) && break
    sleep 0.5
done
((shown >= 15000)) || fail "the installed kestrava did not show the picture ($shown pixels of its colour): $(cat "$out/run.log")"
kill -0 "$app" 2>/dev/null || fail "the installed kestrava ended: $(cat "$out/run.log")"
kill "$app" 2>/dev/null
wait "$app" 2>/dev/null
if [[ -n $helper ]]; then
    for _ in $(seq 50); do kill -0 "$helper" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$helper" 2>/dev/null && { fail "the helper outlived the program"; kill "$helper"; }
fi
kill "$xvfb" 2>/dev/null

# The manual pages render without a warning, as man shows them and as mandoc reads them.
for page in kestrava kestrava-decoder; do
    man_page=$root/usr/share/man/man1/$page.1.gz
    [[ -f $man_page ]] || continue
    warnings=$(zcat "$man_page" | groff -man -ww -z 2>&1; zcat "$man_page" | mandoc -T lint 2>&1)
    [[ -z $warnings ]] || fail "the manual page $page.1 has warnings: $warnings"
    [[ $(zcat "$man_page" | groff -man -Tutf8 2>/dev/null | grep -c .) -gt 20 ]] ||
        fail "the manual page $page.1 renders next to nothing"
done

desktop-file-validate "$root/usr/share/applications/kestrava.desktop" || fail "the installed desktop entry is not valid"
for type in image/heif image/heic image/avif image/jxl; do
    grep -q "^MimeType=.*$type;" "$root/usr/share/applications/kestrava.desktop" ||
        fail "the installed desktop entry does not offer $type"
done
appstreamcli validate --no-net "$root/usr/share/metainfo/io.github.kestrava.Kestrava.metainfo.xml" \
    >"$out/appstream.log" 2>&1 || { cat "$out/appstream.log" >&2; fail "the installed metainfo is not valid"; }
gzip -t "$root/usr/share/doc/kestrava/changelog.gz" || fail "changelog.gz is no gzip file"
[[ $(zcat "$root/usr/share/doc/kestrava/changelog.gz" | head -1) == "kestrava (0.02) "* ]] ||
    fail "the changelog's last entry is not 0.02"

# --- lintian: neither error nor warning ---
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1
    status=$?
    sed 's/^/package: lintian: /' "$out/lintian.log"
    if ((status != 0)) || grep -qE '^[EW]: ' "$out/lintian.log"; then
        fail "lintian reports errors or warnings (exit $status)"
    else
        echo "package: lintian finds neither error nor warning"
    fi
else
    fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi

[[ $failed -eq 0 ]] && echo "package: $(basename "$deb") holds the program, its helper, manual pages, entry, metainfo, icons and copyright; installed, it runs"
exit $failed
