#!/usr/bin/env bash
# Makes the Debian package of a build with CPack and checks it as a machine that installs it
# would take it: what it holds under /usr, its control fields and a Depends that covers every
# library the two programs link. Unpacked into a scratch root, the installed kestrava answers
# --version and --help, and starts the installed kestrava-decoder beside it; the installed
# desktop entry and metainfo are valid; lintian, where installed, finds no error.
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
expected=(
    ./usr/bin/kestrava ./usr/bin/kestrava-decoder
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
stray=$(grep -vE '^\./$|^\./usr/$|^\./usr/(bin|share)/' <<<"$paths")
[[ -z $stray ]] || fail "holds files outside /usr/bin and /usr/share: $stray"
grep -q '^\./usr/local' <<<"$paths" && fail "holds files under /usr/local"
files=$(grep -c '^-' "$out/contents")
((files == ${#expected[@]})) || fail "holds $files files, not ${#expected[@]}: $paths"
not_root=$(awk '$2 != "root/root"' "$out/contents")
[[ -z $not_root ]] || fail "files not owned by root: $not_root"
for program in kestrava kestrava-decoder; do
    grep -qE "^-rwxr-xr-x .* \./usr/bin/$program\$" "$out/contents" ||
        fail "/usr/bin/$program is not executable"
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
for p in $depends_names; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        fail "Depends names $p, which is not installed here"
done

# --- unpacked into a scratch root ---
root=$out/root
dpkg -x "$deb" "$root" || { echo "package: dpkg -x failed" >&2; exit 1; }
installed=$root/usr/bin/kestrava
missing_libs=$(ldd "$installed" "$root/usr/bin/kestrava-decoder" | grep 'not found')
[[ -z $missing_libs ]] || fail "installed programs miss libraries: $missing_libs"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$installed" --version 2>"$out/version.err")
status=$?
[[ $status -eq 0 && $version == "Kestrava 0.02"$'\n'"decoder sandbox: "* && $version != *"sandbox: none"* ]] ||
    fail "installed kestrava --version: exit $status, '$version' $(cat "$out/version.err")"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$installed" --help 2>&1)
status=$?
[[ $status -eq 0 && $help == *"[FILE | FOLDER]..."* ]] || fail "installed kestrava --help: exit $status, '$help'"

# Started on a picture, the installed program runs its own helper, found beside it.
convert -size 40x30 xc:'#336699' "$out/picture.png"
export XDG_RUNTIME_DIR=$out/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
QT_QPA_PLATFORM=offscreen "$installed" "$out/picture.png" >"$out/run.log" 2>&1 &
app=$!
helper=
for _ in $(seq 100); do
    for child in $(pgrep -P "$app"); do
        if [[ $(tr '\0' '\n' <"/proc/$child/cmdline" 2>/dev/null | head -1) == "$root/usr/bin/kestrava-decoder" ]]; then
            helper=$child
        fi
    done
    [[ -n $helper ]] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $helper ]]; then
    fail "the installed kestrava did not start the installed kestrava-decoder: $(cat "$out/run.log")"
fi
sleep 0.5
kill -0 "$app" 2>/dev/null || fail "the installed kestrava ended: $(cat "$out/run.log")"
kill "$app" 2>/dev/null
wait "$app" 2>/dev/null
if [[ -n $helper ]]; then
    for _ in $(seq 50); do kill -0 "$helper" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$helper" 2>/dev/null && { fail "the helper outlived the program"; kill "$helper"; }
fi

desktop-file-validate "$root/usr/share/applications/kestrava.desktop" || fail "the installed desktop entry is not valid"
appstreamcli validate --no-net "$root/usr/share/metainfo/io.github.kestrava.Kestrava.metainfo.xml" \
    >"$out/appstream.log" 2>&1 || { cat "$out/appstream.log" >&2; fail "the installed metainfo is not valid"; }
gzip -t "$root/usr/share/doc/kestrava/changelog.gz" || fail "changelog.gz is no gzip file"
[[ $(zcat "$root/usr/share/doc/kestrava/changelog.gz" | head -1) == "kestrava (0.02) "* ]] ||
    fail "the changelog's last entry is not 0.02"

# --- lintian, where installed (it is too heavy to install for this test alone) ---
if command -v lintian >/dev/null; then
    if ! lintian --fail-on error "$deb" >"$out/lintian.log" 2>&1; then
        cat "$out/lintian.log" >&2
        fail "lintian reports errors"
    else
        echo "package: lintian finds no error ($(grep -c '^W:' "$out/lintian.log") warnings)"
    fi
else
    echo "package: lintian is not installed; skipped"
fi

[[ $failed -eq 0 ]] && echo "package: $(basename "$deb") holds both programs, entry, metainfo, icons and copyright; installed, it runs"
exit $failed
