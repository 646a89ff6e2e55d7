#!/usr/bin/env bash
# Installs what is missing, builds Kestrava in build/ (or the folder given) and makes its
# Debian package there: kestrava_0.02_amd64.deb, to install with apt install ./kestrava_*.deb.
#   scripts/package.sh [build folder [cmake options...]]
# e.g. scripts/package.sh build -DKESTRAVA_PACKAGE_MAINTAINER='Jane Doe <jane@example.org>'
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
(($# > 0)) && shift
if grep -qs '^KESTRAVA_SANITIZE:BOOL=ON$' "$dir/CMakeCache.txt"; then
  echo "package: $dir is a sanitizer build; package a plain one (scripts/package.sh build)." >&2
  exit 1
fi
scripts/install-deps.sh
scripts/build.sh "$dir" "$@"
cd "$dir"
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log >&2; exit 1; }
deb=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' cpack.log)
echo "package: $deb"
