#!/usr/bin/env bash
# The Windows zip as a user gets it: CPack makes it from the build (into a
# folder of this check's own), and it holds one folder, Morva-<version>-win32,
# with the programs, stripped and still PE, the licence, and a README with the
# platform's line ends (CR LF on every line) that names the three boxes of the
# dialog, the Windows versions, the licence and the build command, and says
# how to run the programs under Wine.
#
#   check_package.sh BUILD-FOLDER VERSION BUILT-PROGRAM...
set -uo pipefail
build=$1
version=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
fail() {
  echo "FAIL $1" >&2
  status=1
}

if ! cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
name=Morva-$version-win32
zip=$work/out/$name.zip
[ -f "$zip" ] || { echo "FAIL no $name.zip: $(ls "$work/out")" >&2; exit 1; }

expected=$( (echo "$name/README.txt"; echo "$name/LICENSE.txt"; for p in "$@"; do echo "$name/$(basename "$p")"; done) | sort)
listed=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
[ "$listed" = "$expected" ] || fail "the zip holds
$listed
instead of
$expected"

mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip") || fail "the zip does not unpack"
for built in "$@"; do
  p=$(basename "$built")
  f=$work/unpacked/$name/$p
  [ "$(head -c 2 "$f")" = MZ ] || fail "$p in the zip is no program"
  [ "$(stat -c %s "$f")" -lt "$(stat -c %s "$built")" ] || fail "$p in the zip is not stripped"
done
readme=$work/unpacked/$name/README.txt
grep -q "Morva $version for Windows" "$readme" || fail "the README does not name the version"
grep -q 'bash scripts/build-windows.sh' "$readme" || fail "the README does not name the build command"
grep -q 'wine Morva.exe' "$readme" && grep -q 'wine morva-cli.exe' "$readme" ||
  fail "the README does not say how to run the programs under Wine"
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
cmp "$work/unpacked/$name/LICENSE.txt" "$source_dir/LICENSE" || fail "LICENSE.txt in the zip is not LICENSE"
lines=$(wc -l <"$readme")
[ "$lines" -gt 0 ] && [ "$(grep -c $'\r$' "$readme")" -eq "$lines" ] &&
  [ "$(tail -c 2 "$readme" | od -An -tx1 | tr -d ' ')" = 0d0a ] ||
  fail "the README's lines do not all end in CR LF"
grep -q 'three boxes' "$readme" && grep -q 'the first file' "$readme" &&
  grep -q 'the second file' "$readme" && grep -q 'the password' "$readme" ||
  fail "the README does not name the three boxes"
grep -q 'Windows 7 or later' "$readme" || fail "the README does not name the Windows versions"
grep -q 'MIT licence' "$readme" || fail "the README does not name the licence"
[ $status -eq 0 ] && echo "$name.zip: $(tr '\n' ' ' <<<"$listed")"
exit $status
