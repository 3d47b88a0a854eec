#!/usr/bin/env bash
# Writes vesker_<version>.orig.tar.gz, the upstream source of the commit checked out
# (what is not committed is not in it), into the folder given (build/ by default). The
# same commit gives the same bytes: git archive stamps every entry with the commit's
# time, and gzip stores no name or time of its own. debian/ goes in the Debian tarball.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
out=${1:-$top/build}
mkdir -p "$out"
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
tarball="$out/vesker_${upstream}.orig.tar.gz"
git archive --format=tar --prefix="vesker-${upstream}/" HEAD -- . ':(exclude)debian' |
  gzip -9 -n >"$tarball"
echo "$tarball"
