#!/usr/bin/env bash
# Installs the build into a scratch prefix and packages it as a .deb; checks
# that both hold bin/trcvert, bin/trcvert-chunks, their manual pages and the
# documentation those point to (README, CHANGELOG, the Slurm example, and the
# files under docs/ that the README links to or shows), that
# the installed programs run, that the project version is the one in the
# package, the manual pages and the changelog, what a Debian package needs
# beyond that, and that the build's uninstall.cmake leaves the prefix empty,
# also after the package was built.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION [--package | --lintian [not-hardened]]
# Without an option it installs, checks that and uninstalls; with --package
# it builds the .deb between the two and checks its contents; with --lintian
# it runs lintian on the package instead (no error, no warning, and none of
# the hardening tags, unless the build is "not-hardened"). Either of those
# is skipped (status 77) where dpkg-deb or lintian is not installed. The
# three share BUILD_DIR/uninstall.cmake: they must not run at the same time.
set -euo pipefail
build=$1
source=$2
version=$3
mode=${4:-}
hardening=${5:-hardened}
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

mkdir "$scratch/prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for program in trcvert trcvert-chunks; do
  test -x "$scratch/prefix/bin/$program" || fail "bin/$program not installed"
  man_page=$scratch/prefix/share/man/man1/$program.1
  head -n 1 "$man_page" | grep -q "\"trcvert $version\"" ||
    fail "manual page header: $(head -n 1 "$man_page")"
  out=$("$scratch/prefix/bin/$program" --version)
  test "$out" = "$program $version" || fail "$program --version: $out"
  grep -q 'share/doc/trcvert/examples/slurm/README\.md' "$man_page" ||
    fail "$program's manual page does not point to the installed Slurm guide"
done
docs=(README.md CHANGELOG.md examples/slurm/README.md examples/slurm/convert_campaign.sbatch)
# Everything the README links to or shows that lies below docs/.
while IFS= read -r linked; do docs+=("$linked"); done < <(
  grep -oE '(\]\(|src=")docs/[^)"#]+' "$source/README.md" | sed -E 's/^(\]\(|src=")//' | sort -u)
[ "${#docs[@]}" -gt 4 ] || fail "README.md links to nothing under docs/"
for doc in "${docs[@]}"; do
  cmp -s "$source/$doc" "$scratch/prefix/share/doc/trcvert/$doc" ||
    fail "share/doc/trcvert/$doc is not $doc"
done

# Uninstalling removes what was installed and the directories made for it,
# also after a cpack, whose own install rewrites install_manifest.txt.
uninstall() {
  cmake -P "$build/uninstall.cmake" >/dev/null || fail "uninstall.cmake failed"
  left=$(cd "$scratch/prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ -z "$left" ] || fail "uninstall left $left"
}
if [ -z "$mode" ]; then
  echo "installed: $(cd "$scratch/prefix" && find . -type f | sort | tr '\n' ' ')"
  uninstall
  echo "uninstalled: the prefix is empty"; exit 0
fi
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >/dev/null)
deb=$(ls "$scratch"/deb/trcvert_*.deb)
if [ "$mode" = --lintian ]; then
  report=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || fail "lintian: $report"
  if [ "$hardening" = not-hardened ]; then
    echo "lintian: no error, no warning on $(basename "$deb"); this build is not hardened"; exit 0
  fi
  ! grep -E 'hardening-' <<<"$report" || fail "the programs are not hardened"
  echo "lintian: no error, no warning, no hardening tag on $(basename "$deb")"; exit 0
fi
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
# --gzip's library, which the programs load: the package depends on it.
dpkg-deb -f "$deb" Depends | grep -q "libdeflate0" ||
  fail "the package does not depend on libdeflate0: $(dpkg-deb -f "$deb" Depends)"
listing=$(dpkg-deb -c "$deb")
for path in usr/bin/trcvert usr/share/man/man1/trcvert.1.gz \
            usr/bin/trcvert-chunks usr/share/man/man1/trcvert-chunks.1.gz \
            usr/share/doc/trcvert/copyright usr/share/doc/trcvert/changelog.gz \
            "${docs[@]/#/usr/share/doc/trcvert/}"; do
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
uninstall
echo "installed, packaged and uninstalled: $(basename "$deb")"
