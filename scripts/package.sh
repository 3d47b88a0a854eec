#!/usr/bin/env bash
# Builds the Debian source package and, from it, the binary package and its debug
# symbols, all in build/package/: the upstream tarball of the commit checked out (make
# dist), unpacked beside it with debian/ added, then dpkg-buildpackage there, which also
# runs the plain suite (DEB_BUILD_OPTIONS=nocheck skips it). lintian checks the result.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out="$top/build/package"
rm -rf "$out"
mkdir -p "$out"
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
tarball=$(bash scripts/dist.sh "$out")
tar -xzf "$tarball" -C "$out"
tree="$out/vesker-${upstream}"
git archive --format=tar HEAD debian | tar -x -C "$tree"
log="$out/build.log"
echo "building the source and binary packages (log: $log)"
if ! (cd "$tree" && dpkg-buildpackage -us -uc) >"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi
rm -rf "$tree"
echo "package: $out/vesker_${version}_amd64.deb (and its -dbgsym); source: $out/vesker_${version}.dsc"
if command -v lintian >/dev/null 2>&1; then
  # lintian warns when run as root, as a package build here may be.
  root=()
  [ "$(id -u)" = 0 ] && root=(--allow-root)
  lintian "${root[@]}" --fail-on error,warning "$out/vesker_${version}_amd64.changes" &&
    echo "lintian: no error, no warning"
else
  echo "lintian: not installed, the check was skipped"
fi
