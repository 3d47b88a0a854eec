#!/usr/bin/env bash
# Builds the Debian package from debian/ with debhelper (its binary package and its
# debug symbols) and leaves them in build/package/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out="$top/build/package"
mkdir -p "$out"
log=$(mktemp)
if ! dpkg-buildpackage -b -us -uc >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  exit 1
fi
rm -f "$log"
version=$(dpkg-parsechangelog -S Version)
for f in "vesker_${version}_amd64.deb" "vesker-dbgsym_${version}_amd64.deb" \
  "vesker_${version}_amd64.buildinfo" "vesker_${version}_amd64.changes"; do
  mv "../$f" "$out/"
done
echo "package: $out/vesker_${version}_amd64.deb (and its -dbgsym)"
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning "$out/vesker_${version}_amd64.changes" && echo "lintian: no error, no warning"
fi
