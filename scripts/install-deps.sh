#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Kestrava needs.
# Packages already present are skipped; apt is only called for what is missing.
#   scripts/install-deps.sh          build and test dependencies
#   scripts/install-deps.sh --bench  also the tools the benchmark compares against, its
#                                    corpus's wallpapers and the profilers
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev qt6-image-formats-plugins libgl-dev
  libfreeimage-dev
  libgtest-dev libgmock-dev
  libjpeg-turbo-progs libjpeg-dev
  xvfb xdotool x11-utils imagemagick fonts-dejavu-core
  fuse3 python3-fusepy libfuse3-dev
  binutils-mingw-w64-x86-64
  desktop-file-utils appstream
  libseccomp-dev libexif-dev clang-format dpkg-dev file
  libheif-dev libjxl-dev libheif-examples libavif-bin libjxl-tools
  lintian mandoc groff-base
  qt6-wayland weston dbus-daemon at-spi2-core python3-gi gir1.2-atspi-2.0
  clang libclang-rt-dev llvm zlib1g-dev
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libvips-tools libimage-exiftool-perl nsxiv
             plasma-workspace-wallpapers mate-backgrounds lomiri-wallpapers
             linux-perf valgrind heaptrack)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    echo "install-deps: these packages are missing and this user cannot install them: ${missing[*]}" >&2
    echo "install-deps: run this script as root, or install them with apt-get." >&2
    exit 1
  fi
fi

export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get update -q >/dev/null; then
  echo "install-deps: apt-get update failed; check the network and the apt sources." >&2
  exit 1
fi
if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get could not install: ${missing[*]}" >&2
  exit 1
fi
