#!/usr/bin/env bash
# Measures Kestrava: installs what the benchmark needs, builds it in build/, makes the picture
# corpus from Debian's wallpaper packages (outside the repository) and runs kestrava-bench,
# which prints the table and writes it with the same figures as JSON into build/bench/.
#   scripts/bench.sh                       the full run (the first one also makes the corpus)
#   scripts/bench.sh --smoke               a few generated pictures: proves it builds and runs
#   scripts/bench.sh --corpus DIR [...]    another corpus folder; further options go to
#                                          kestrava-bench (--runs N, --small N)
# Figures are only worth comparing from a quiet machine: the script says when it is not.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
corpus=${KESTRAVA_CORPUS:-/tmp/kestrava-corpus}
pass=()
while (($# > 0)); do
  case $1 in
    --smoke) smoke=1 ;;
    --corpus) corpus=${2:?--corpus needs a folder}; shift ;;
    *) pass+=("$1") ;;
  esac
  shift
done

if ((smoke)); then
  scripts/install-deps.sh
else
  scripts/install-deps.sh --bench
fi

cmake -S . -B build -G Ninja -DKESTRAVA_BUILD_BENCH=ON >/dev/null
cmake --build build --target kestrava-bench -- -j"$(nproc)"

export QT_QPA_PLATFORM=offscreen
if ((smoke)); then
  exec build/bin/kestrava-bench --smoke --out build/bench-smoke "${pass[@]}"
fi

bench/make-corpus.sh "$corpus"

load=$(cut -d' ' -f1 /proc/loadavg)
if awk -v l="$load" -v n="$(nproc)" 'BEGIN { exit !(l > n / 4) }'; then
  echo "bench: the load average is $load on $(nproc) cores; other work will show in the figures" >&2
fi
exec build/bin/kestrava-bench --corpus "$corpus" --out build/bench "${pass[@]}"
