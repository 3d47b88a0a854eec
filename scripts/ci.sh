#!/usr/bin/env bash
# The whole suite: a warnings-as-errors build, then the same under the sanitizers. Each
# test is shown as it ends; the last lines say, a line a suite, what ran, passed, failed
# and was skipped, then each skip reason once with the tests it skipped.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
if command -v clang-format >/dev/null 2>&1; then
  clang-format --dry-run --Werror $(git ls-files '*.cpp' '*.h' 2>/dev/null || find src tests -name '*.cpp' -o -name '*.h') || exit 1
fi
summary=""
skips=""
status=0
run_suite() {
  local name=$1 dir=$2; shift 2
  echo "== $name: building"
  cmake -S . -B "$dir" -DVESKER_WERROR=ON "$@" >/dev/null || exit 1
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
  echo "== $name: testing"
  local log="$dir/ctest.log"
  # A line a test as it ends, cut to 100 columns; a failure's output follows it.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 1200 2>&1) | tee "$log" |
    sed -n -e 's/  *\(Passed\|\*\*\*Failed\|\*\*\*Skipped\|\*\*\*Timeout\)/ \1/' \
      -e '/Test *#[0-9]*:/{s/\.\.\.*//;s/^\(.\{100\}\).*/\1/;p}' -e '/^\[  FAILED  \]/p'
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || status=1
  local total failed skipped
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  failed=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$log" || true)
  total=${total:-0}
  failed=${failed:-?}
  summary="$summary$name: $total tests, $(( total - ${failed//\?/0} - skipped )) passed, $failed failed, $skipped skipped"$'\n'
  # Each skipped test's reason: the line after GoogleTest's "Skipped" in the log.
  local test why
  while read -r test; do
    why=$(awk -v t="$test" 'index($0, t) && /Test:/ {found=1} found && /: Skipped$/ {getline; print; exit}' \
      "$dir/Testing/Temporary/LastTest.log")
    skips="$skips${why:-no reason given}"$'\t'"$test ($name)"$'\n'
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
}
run_suite "plain" build
run_suite "sanitizers" build-asan -DVESKER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo
printf '%s' "$summary"
# A reason once, then the tests it skipped, folded at 100 columns.
printf '%s' "$skips" | sort | awk -F '\t' '
  $1 != reason { if (reason != "") print line; reason = $1; print "skipped: " reason; line = "  " $2; next }
  { if (length(line) + length($2) + 2 > 100) { print line; line = "  " $2 } else line = line ", " $2 }
  END { if (reason != "") print line }' | fold -s -w 100
exit $status
