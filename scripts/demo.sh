#!/usr/bin/env bash
# Hides the bundled text in the bundled picture, gets it back in a fresh folder and
# compares the two.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
vesker="$top/build/vesker"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$top/demo/message.txt" "$top/demo/carrier.png" "$work/"
cd "$work"
echo "== encode: vesker message.txt carrier.png"
printf '\n' | "$vesker" message.txt carrier.png
echo
mkdir decoded
cd decoded
echo "== decode, in a fresh folder: vesker ../carrier.vesker.png"
printf '\n' | "$vesker" ../carrier.vesker.png
echo
if cmp -s message.txt ../message.txt; then
  echo "demo: message.txt came back byte for byte from carrier.vesker.png"
else
  echo "demo: the recovered message.txt differs from the original"
  exit 1
fi
