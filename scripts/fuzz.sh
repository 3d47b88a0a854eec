#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for the
# given number of seconds on a copy of its committed corpus. Any finding fails.
set -eu
seconds=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, nothing to run"
  exit 0
fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVESKER_FUZZ=ON -DVESKER_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_decode fuzz_reader fuzz_round_trip fuzz_png_reader fuzz_png_structured fuzz_inflater fuzz_blocks fuzz_coder
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in decode reader round_trip png_reader png_structured inflater blocks coder; do
  mkdir -p "$work/$target"
  cp tests/fuzz/corpus/$target/* "$work/$target/"
  echo "fuzz: $target for ${seconds}s"
  # The fatal road leaves what the process end would release: leaks are not findings.
  ASAN_OPTIONS=detect_leaks=0 build-fuzz/tests/fuzz/fuzz_$target "$work/$target" -max_total_time="$seconds" \
    -detect_leaks=0 -rss_limit_mb=6144 -malloc_limit_mb=2200 -timeout=60 \
    -artifact_prefix="$work/" -print_final_stats=1 2>"$work/$target.log" || {
      tail -n 60 "$work/$target.log"
      echo "fuzz: $target found a problem; the input is kept as:"
      ls "$work"/crash-* "$work"/timeout-* "$work"/oom-* 2>/dev/null || true
      mkdir -p build-fuzz/findings && cp "$work"/crash-* "$work"/timeout-* "$work"/oom-* build-fuzz/findings/ 2>/dev/null || true
      exit 1
    }
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$target.log" | tail -n 2
done
echo "fuzz: no findings"
