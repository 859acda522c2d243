#!/usr/bin/env bash
# Installs the build into a scratch prefix and packages it as a .deb; checks
# that both hold bin/trcvert and its manual page and that the installed
# program runs. Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
test -x "$scratch/prefix/bin/trcvert"
test -s "$scratch/prefix/share/man/man1/trcvert.1"
out=$("$scratch/prefix/bin/trcvert")
test "$out" = $'Usage:\n./trcvert n_traces n_samples file_path'

if command -v dpkg-deb >/dev/null; then
  (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >/dev/null)
  deb=$(ls "$scratch"/deb/trcvert_*.deb)
  listing=$(dpkg-deb -c "$deb")
  grep -q ' ./usr/bin/trcvert$' <<<"$listing"
  grep -q ' ./usr/share/man/man1/trcvert.1$' <<<"$listing"
  echo "installed and packaged: $(basename "$deb")"
else
  echo "installed; dpkg-deb missing, package not built"
fi
