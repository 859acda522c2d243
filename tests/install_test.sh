#!/usr/bin/env bash
# Installs the build into a scratch prefix and packages it as a .deb; checks
# that both hold bin/trcvert, bin/trcvert-chunks and their manual pages,
# that the installed programs run, that the project version is the one in
# the package, the manual pages and the changelog, and what a Debian package
# needs beyond that.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION [--package | --lintian]
# Without an option it installs and checks that; with --package it also
# builds the .deb and checks its contents; with --lintian it runs lintian on
# the package instead. Either of those is skipped (status 77) where dpkg-deb
# or lintian is not installed.
set -euo pipefail
build=$1
source=$2
version=$3
mode=${4:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

if [ -n "$mode" ] && ! command -v dpkg-deb >/dev/null; then
  echo "skipped: dpkg-deb is not installed"; exit 77
fi
if [ "$mode" = --lintian ] && ! command -v lintian >/dev/null; then
  echo "skipped: lintian is not installed"; exit 77
fi

changelog_version=$(awk '/^## / { print $2; exit }' "$source/CHANGELOG.md")
[ "$changelog_version" = "$version" ] ||
  fail "CHANGELOG.md's latest entry is $changelog_version, the project $version"

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for program in trcvert trcvert-chunks; do
  test -x "$scratch/prefix/bin/$program" || fail "bin/$program not installed"
  man_page=$scratch/prefix/share/man/man1/$program.1
  head -n 1 "$man_page" | grep -q "\"trcvert $version\"" ||
    fail "manual page header: $(head -n 1 "$man_page")"
  out=$("$scratch/prefix/bin/$program" --version)
  test "$out" = "$program $version" || fail "$program --version: $out"
done

if [ -z "$mode" ]; then
  echo "installed: $(cd "$scratch/prefix" && find . -type f | sort | tr '\n' ' ')"; exit 0
fi
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >/dev/null)
deb=$(ls "$scratch"/deb/trcvert_*.deb)
if [ "$mode" = --lintian ]; then
  lintian --fail-on error,warning "$deb"
  echo "lintian: no error, no warning on $(basename "$deb")"; exit 0
fi
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
listing=$(dpkg-deb -c "$deb")
for path in usr/bin/trcvert usr/share/man/man1/trcvert.1.gz \
            usr/bin/trcvert-chunks usr/share/man/man1/trcvert-chunks.1.gz \
            usr/share/doc/trcvert/copyright usr/share/doc/trcvert/changelog.gz; do
  grep -q " ./$path\$" <<<"$listing" || fail "$path not in the package"
done
dpkg-deb -x "$deb" "$scratch/unpacked"
zcat "$scratch/unpacked/usr/share/doc/trcvert/changelog.gz" | head -n 1 |
  grep -q "^trcvert ($version) " || fail "changelog.gz's latest entry"
for program in trcvert trcvert-chunks; do
  zcat "$scratch/unpacked/usr/share/man/man1/$program.1.gz" |
    cmp -s - "$scratch/prefix/share/man/man1/$program.1" ||
    fail "packaged manual page of $program differs from the installed one"
  if command -v readelf >/dev/null; then
    ! readelf -S "$scratch/unpacked/usr/bin/$program" | grep -q '\.symtab' ||
      fail "$program not stripped"
  fi
done
echo "installed and packaged: $(basename "$deb")"
