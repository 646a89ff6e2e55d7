#!/usr/bin/env bash
# Formats the C++ sources with the project's .clang-format (Debian's clang-format).
#   scripts/format.sh           rewrites every file that drifted
#   scripts/format.sh --check   changes nothing; lists the drift and fails when there is any
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || scripts/install-deps.sh
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --check ]]; then
  if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "Formatting drifted: run scripts/format.sh and commit the result." >&2
    exit 1
  fi
  echo "Formatting: every file as .clang-format has it."
else
  clang-format -i "${files[@]}"
fi
