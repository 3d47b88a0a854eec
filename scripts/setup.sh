#!/usr/bin/env bash
# Installs what the build and the tests need on Debian, when it is missing.
set -eu
# With "package": what building the Debian package needs besides; with "bench": a
# photograph the benchmark encodes.
packages="cmake g++ make libdevil-dev zlib1g-dev libpng-dev libgtest-dev libgmock-dev libbenchmark-dev libseccomp-dev libdeflate-dev libisal-dev pkg-config strace"
if [ "${1:-}" = package ]; then
  packages="$packages build-essential debhelper dpkg-dev git lintian"
fi
if [ "${1:-}" = bench ]; then
  packages="$packages ukui-wallpapers"
fi
missing=""
for p in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing" | fold -s -w 100
  export DEBIAN_FRONTEND=noninteractive
  # Quiet unless it fails: then its whole output.
  log=$(mktemp)
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing; } >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  echo "installed:$missing" | fold -s -w 100
else
  echo "missing packages:$missing" | fold -s -w 100
  echo "as root, run: apt-get update && apt-get install -y$missing"
  exit 1
fi
