#!/usr/bin/env bash
# The whole suite: a warnings-as-errors build, then the same under the sanitizers. The
# last lines say, a line a suite, what ran, passed, failed and was skipped, and why.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
if command -v clang-format >/dev/null 2>&1; then
  clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h' 2>/dev/null || find src tests -name '*.cpp' -o -name '*.h') || exit 1
fi
summary=""
status=0
run_suite() {
  local name=$1 dir=$2; shift 2
  cmake -S . -B "$dir" -DVESKER_WERROR=ON "$@" >/dev/null || exit 1
  cmake --build "$dir" -j "$jobs" || exit 1
  local out
  out=$(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 1200 2>&1)
  local rc=$?
  echo "$out"
  [ $rc -eq 0 ] || status=1
  local total failed skipped reasons
  total=$(echo "$out" | sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' | tail -n 1)
  failed=$(echo "$out" | sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' | tail -n 1)
  skipped=$(echo "$out" | grep -c '(Skipped)$' || true)
  # Each skipped test's reason: the line after GoogleTest's "Skipped" in the log.
  reasons=$(echo "$out" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' | while read -r test; do
    why=$(awk -v t="$test" 'index($0, t) && /Test:/ {found=1} found && /: Skipped$/ {getline; print; exit}' \
      "$dir/Testing/Temporary/LastTest.log")
    printf '%s (%s); ' "$test" "${why:-no reason given}"
  done)
  total=${total:-0}
  failed=${failed:-?}
  summary="$summary$name: $total tests, $(( total - ${failed//\?/0} - skipped )) passed, $failed failed, $skipped skipped${reasons:+: ${reasons%; }}"$'\n'
}
run_suite "plain build (build/)" build
run_suite "AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)" build-asan -DVESKER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo
printf '%s' "$summary"
exit $status
