#!/usr/bin/env bash
# The whole suite: a warnings-as-errors build, then the same under the sanitizers.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
if command -v clang-format >/dev/null 2>&1; then
  clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h' 2>/dev/null || find src tests -name '*.cpp' -o -name '*.h')
fi
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DVESKER_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 1200)
}
run_suite build
run_suite build-asan -DVESKER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
