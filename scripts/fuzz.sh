#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, build folder build-fuzz) and runs them.
#   scripts/fuzz.sh [TARGET|all] [SECONDS]    each target SECONDS (default 60), three at a time
#   scripts/fuzz.sh --coverage [TARGET|all]   llvm-cov's line counts of what each target aims
#                                             at, over its corpus (build folder build-fuzz-cov)
# A target's corpus grows in build-fuzz/corpus/TARGET. What a target finds lands in
# build-fuzz/findings/TARGET/; once mended, the input goes to tests/fuzz/regressions/TARGET/,
# which CTest replays in every build. Fuzzers run at nice 19: they take idle cycles only.
# FUZZ_JOBS sets how many run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh

targets=(jpeg_scans jpeg_dc jpeg_head working_memory radiance_gamma cache_entry cache_uri answer greeting
         pool)

# The longest input each target is given: a head with its preview, a record with its pixels.
max_len() {
  case $1 in
    jpeg_head) echo 100000 ;;
    jpeg_scans | jpeg_dc | cache_entry) echo 65536 ;;
    answer) echo 72000 ;;
    pool) echo 32768 ;;
    greeting) echo 9000 ;;
    *) echo 8192 ;;
  esac
}
dictionary() {
  case $1 in
    jpeg_scans | jpeg_dc | jpeg_head | working_memory) echo "$root/tests/fuzz/dictionaries/jpeg.dict" ;;
    cache_entry) echo "$root/tests/fuzz/dictionaries/png.dict" ;;
    answer | greeting | pool) echo "$root/tests/fuzz/dictionaries/answer.dict" ;;
    radiance_gamma) echo "$root/tests/fuzz/dictionaries/radiance.dict" ;;
  esac
}
# The code each target aims at, for its coverage.
aimed() {
  case $1 in
    jpeg_scans) echo src/helper/JpegScans.cpp ;;
    jpeg_dc) echo src/helper/JpegDcThumbnail.cpp ;;
    jpeg_head) echo src/helper/ThumbnailSources.cpp ;;
    working_memory) echo src/helper/WorkingMemory.cpp ;;
    radiance_gamma) echo src/helper/Decoders.cpp ;;
    cache_entry) echo src/helper/ThumbnailSources.cpp ;;
    cache_uri) echo src/decoding/ThumbnailCache.cpp src/system/FileNames.cpp ;;
    answer) echo src/decoding/DecoderAnswers.cpp src/decoding/DecoderChannelPosix.cpp ;;
    greeting) echo src/decoding/DecoderChannelPosix.cpp ;;
    pool) echo src/decoding/DecoderPool.cpp src/decoding/DecoderAnswers.cpp ;;
  esac
}

configure() {
  local dir=$1; shift
  export CCACHE_BASEDIR=/work CCACHE_NOHASHDIR=1
  local launcher=()
  # Not for coverage: an object cached from another folder names its sources from there.
  if command -v ccache >/dev/null && [[ "$dir" != build-fuzz-cov ]]; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRAVA_FUZZ=ON -DKESTRAVA_BUILD_TESTS=OFF -DKESTRAVA_BUILD_BENCH=OFF \
    "${launcher[@]}" "$@" >/dev/null
}

chosen() {
  if [[ -z "${1:-}" || "$1" == all ]]; then
    echo "${targets[@]}"
  elif [[ " ${targets[*]} " == *" $1 "* ]]; then
    echo "$1"
  else
    echo "fuzz: no target $1 (targets: ${targets[*]})" >&2
    exit 2
  fi
}

if [[ "${1:-}" == --coverage ]]; then
  read -ra run <<<"$(chosen "${2:-all}")"
  configure build-fuzz-cov -DKESTRAVA_FUZZ_COVERAGE=ON
  nice cmake --build build-fuzz-cov --target "${run[@]/#/fuzz_}" -- -j"$(nproc)"
  for t in "${run[@]}"; do
    out=build-fuzz-cov/coverage/$t
    rm -rf "$out" && mkdir -p "$out"
    LLVM_PROFILE_FILE="$root/$out/%p.profraw" QT_QPA_PLATFORM=offscreen \
      build-fuzz-cov/bin/fuzz_"$t" build-fuzz/corpus/"$t" tests/fuzz/seeds/"$t" \
      tests/fuzz/regressions/"$t" 2>/dev/null || true
    llvm-profdata merge -sparse "$out"/*.profraw -o "$out/merged.profdata"
    read -ra files <<<"$(aimed "$t")"
    echo "== $t"
    # The objects name their sources from the build folder (../src/...), as ccache has them.
    llvm-cov report build-fuzz-cov/bin/fuzz_"$t" -instr-profile="$out/merged.profdata" \
      -path-equivalence="$root/build-fuzz-cov/..,$root" "${files[@]/#/$root/}"
  done
  exit 0
fi

read -ra run <<<"$(chosen "${1:-all}")"
seconds=${2:-60}
jobs=${FUZZ_JOBS:-3}
configure build-fuzz
nice cmake --build build-fuzz --target "${run[@]/#/fuzz_}" -- -j"$(nproc)"

fuzz_one() {
  local t=$1
  local corpus=build-fuzz/corpus/$t findings=build-fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  # A minute per input: a loaded machine starves a process at nice 19 for many seconds, and
  # no input of ours takes more than a fraction of one.
  local options=(-max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=60
                 -rss_limit_mb=2560 -malloc_limit_mb=512 -artifact_prefix="$findings/" -print_final_stats=1)
  local dict
  dict=$(dictionary "$t")
  if [[ -n "$dict" ]]; then
    options+=(-dict="$dict")
  fi
  local inputs=("$corpus" tests/fuzz/seeds/"$t")
  if [[ -d tests/fuzz/regressions/$t ]]; then
    inputs+=(tests/fuzz/regressions/"$t")
  fi
  local TIMEFORMAT='%U %S'
  if { time QT_QPA_PLATFORM=offscreen nice -n 19 build-fuzz/bin/fuzz_"$t" "${options[@]}" \
    "${inputs[@]}" >build-fuzz/"$t".log 2>&1; } 2>build-fuzz/"$t".cpu; then
    local execs cpu
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' build-fuzz/"$t".log)
    cpu=$(awk '{ printf "%.0f", $1 + $2 }' build-fuzz/"$t".cpu)
    echo "fuzz: $t: ${execs:-?} executions in ${seconds} s (${cpu} s of CPU), no finding"
  else
    echo "fuzz: $t FOUND something: see build-fuzz/$t.log and $findings/" >&2
    tail -40 build-fuzz/"$t".log >&2
    return 1
  fi
}

status=0
pids=()
for t in "${run[@]}"; do
  fuzz_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit $status
