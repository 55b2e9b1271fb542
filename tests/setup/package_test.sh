#!/usr/bin/env bash
# The two Debian packages that scripts/package.sh makes from this build,
# morva-cli and morva: their control fields, their files and the files'
# modes, runtime dependencies that cover every library the programs load
# (dpkg -S names their packages) and no Qt for morva-cli, man pages that man
# renders without a warning, a desktop entry that validates, AppStream
# metainfo that appstreamcli accepts, the licence and the one maintainer
# address, hardened programs that run, and not one tag from lintian.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/common.sh"
source_dir=$1
build=$2

for page in morva-cli Morva; do
  [ -f "$build/packaging/$page.1.gz" ] ||
    fail "no man page $page(1) in the build: scdoc is missing (bash scripts/deps.sh test installs it)"
done
bash "$source_dir/scripts/package.sh" --from "$build" --out "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "package.sh failed"; }
arch=$(dpkg --print-architecture)
packages=(morva-cli morva)
for package in "${packages[@]}"; do
  [ -f "$work/${package}_1.0.0.1_$arch.deb" ] || fail "no ${package}_1.0.0.1_$arch.deb; made: $(ls "$work")"
done
deb() { echo "$work/${1}_1.0.0.1_$arch.deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }

# Each package's own files, root's, with these modes, and nothing else.
want_files() {
  case $1 in
    morva-cli)
      cat <<WANT
-rwxr-xr-x root/root ./usr/bin/morva-cli
-rw-r--r-- root/root ./usr/share/bash-completion/completions/morva-cli
-rw-r--r-- root/root ./usr/share/doc/morva-cli/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/morva-cli/copyright
-rw-r--r-- root/root ./usr/share/man/man1/morva-cli.1.gz
WANT
      ;;
    morva)
      cat <<WANT
-rwxr-xr-x root/root ./usr/bin/Morva
-rw-r--r-- root/root ./usr/share/applications/morva.desktop
-rw-r--r-- root/root ./usr/share/doc/morva/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/morva/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/16x16/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/24x24/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/morva.svg
-rw-r--r-- root/root ./usr/share/man/man1/Morva.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/example.morva.Morva.metainfo.xml
WANT
      ;;
  esac
}
declare -A synopsis=(
  [morva-cli]="encrypt one file into another and decrypt it back, from a shell"
  [morva]="encrypt one file into another and decrypt it back, in a window"
)
declare -A program=([morva-cli]=morva-cli [morva]=Morva)

root=$work/root
for package in "${packages[@]}"; do
  for name in Package:"$package" Source:morva Version:1.0.0.1 Architecture:"$arch" Section:utils \
    Priority:optional; do
    [ "$(field "$package" "${name%%:*}")" = "${name#*:}" ] ||
      fail "$package: ${name%%:*}: $(field "$package" "${name%%:*}")"
  done
  [[ $(field "$package" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "$package: Maintainer: $(field "$package" Maintainer)"
  description=$(field "$package" Description)
  [ "$(head -n1 <<<"$description")" = "${synopsis[$package]}" ] ||
    fail "$package: synopsis: $(head -n1 <<<"$description")"
  [ "$(wc -l <<<"$description")" -gt 3 ] || fail "$package: no extended description"

  dpkg-deb -c "$(deb "$package")" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/files"
  want_files "$package" | sort >"$work/want"
  diff -u "$work/want" "$work/files" >&2 || fail "$package: its files differ (- wanted, + in the package)"
  dpkg-deb -c "$(deb "$package")" |
    awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print; bad = 1 } END { exit bad }' >&2 ||
    fail "$package: folders not 0755 root's"
  # Both unpack into one tree, as both installed on one system: no file is
  # in both (the lists above say which is where).
  dpkg-deb -x "$(deb "$package")" "$root"

  # Every library the program links comes from a package that Depends names.
  depends=" $(field "$package" Depends | tr ',|' '  ') "
  binary=$root/usr/bin/${program[$package]}
  for soname in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
    # ldd gives a library as "soname => path" and the dynamic loader, which a
    # program built position-independent with thread-local data links too, by
    # its path alone.
    library=$(ldd "$binary" |
      awk -v s="$soname" '$1 == s && $3 ~ /^\// { print $3; exit }
                          $1 ~ /^\// && $2 !~ /=>/ && substr($1, length($1) - length(s)) == "/" s { print $1; exit }')
    [ -n "$library" ] || fail "${program[$package]} links $soname, which is not found"
    owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null || dpkg -S "$library" 2>/dev/null) ||
      fail "no package owns $library"
    owner=${owner%%:*}
    [[ $depends == *" $owner "* ]] ||
      fail "${program[$package]} links $library of $owner, which Depends of $package does not name: $depends"
  done
done

# morva-cli serves a machine without a desktop: neither it nor what its
# package depends on is Qt. The desktop program runs without morva-cli.
needed=$(objdump -p "$root/usr/bin/morva-cli" | awk '$1 == "NEEDED" { print $2 }')
[[ ${needed,,} != *qt* ]] || fail "morva-cli links Qt: $needed"
[[ $(field morva-cli Depends) != *[Qq][Tt]* ]] || fail "morva-cli depends on Qt: $(field morva-cli Depends)"
[[ $(field morva Depends) != *morva-cli* ]] ||
  fail "morva depends on morva-cli, which it does not run: $(field morva Depends)"
[ "$(field morva Suggests)" = morva-cli ] || fail "morva: Suggests: $(field morva Suggests)"
[ "$(field morva Recommends)" = qt6-xdgdesktopportal-platformtheme ] ||
  fail "morva: Recommends: $(field morva Recommends)"

# Hardened as Debian hardens its programs. Each compile unit of the build's
# programs (their debug information names the options it was compiled with)
# has the stack protector, stack-clash and control-flow protection; the
# packaged programs are position-independent, with full RELRO, bound at load
# and calling the fortified functions.
case $arch in
  amd64 | i386) control_flow=-fcf-protection=full ;;
  arm64) control_flow=-mbranch-protection=standard ;;
  *) control_flow="" ;;
esac
for built in "$build/cli/morva-cli" "$build/app/Morva"; do
  readelf --debug-dump=info "$built" 2>/dev/null | sed -n 's/.*DW_AT_producer.*: \(GNU C.*\)/\1/p' >"$work/producers"
  [ -s "$work/producers" ] || fail "$built has no compile units to read"
  for option in -O2 -fstack-protector-strong -fstack-clash-protection $control_flow; do
    if grep -v -- " $option " "$work/producers" >&2; then
      fail "$(basename "$built"): compile units without $option (above)"
    fi
  done
done
for package in "${packages[@]}"; do
  binary=$root/usr/bin/${program[$package]}
  # (grep -q would leave early and make the tool fail with SIGPIPE.)
  readelf -lW "$binary" | grep -c '^ *GNU_RELRO ' >/dev/null || fail "${program[$package]} has no RELRO segment"
  readelf -dW "$binary" | grep -c '(FLAGS_1) *Flags:.* NOW.* PIE' >/dev/null ||
    fail "${program[$package]} is not a position-independent executable bound at load: $(readelf -dW "$binary" | grep FLAGS)"
  objdump -T "$binary" | grep -c ' __[a-z_]*_chk$' >/dev/null || fail "${program[$package]} calls no fortified function"
done

[ "$("$root/usr/bin/morva-cli" --version)" = "morva-cli 1.0.0.1" ] || fail "the packaged morva-cli does not run"
cmp "$root/usr/share/bash-completion/completions/morva-cli" "$source_dir/packaging/morva-cli.bash" ||
  fail "the completion is not packaging/morva-cli.bash"
desktop-file-validate "$root/usr/share/applications/morva.desktop" || fail "the desktop entry does not validate"
grep -qx 'Exec=Morva' "$root/usr/share/applications/morva.desktop" || fail "the entry does not start Morva"
grep -q '^Keywords=.*encrypt' "$root/usr/share/applications/morva.desktop" || fail "the entry has no Keywords"

# The AppStream metainfo validates with the desktop entry it launches, in the
# tree the packages install (its hints are shown), and lists the changelog's
# entries as its releases, as dpkg-parsechangelog reads them.
appstreamcli validate-tree --no-net --pedantic "$root" >"$work/appstream" 2>&1 ||
  { cat "$work/appstream" >&2; fail "appstreamcli does not accept the metainfo"; }
sed 's/^/appstream: /' "$work/appstream"
metainfo=$root/usr/share/metainfo/example.morva.Morva.metainfo.xml
sed -n 's|^ *<release version="\([^"]*\)" date="\([^"]*\)">$|\1 \2|p' "$metainfo" >"$work/releases"
dpkg-parsechangelog -l "$source_dir/packaging/changelog" --all --format rfc822 |
  awk '/^Version: / { version = $2 } /^Date: / { print version, $3, $4, $5 }' |
  while read -r version day_month_year; do echo "$version $(date -d "$day_month_year" +%F)"; done >"$work/entries"
diff -u "$work/entries" "$work/releases" >&2 || fail "the metainfo's releases are not the changelog's (- changelog)"
dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Changes | sed -n 's/^ *\* //p' | head -n1 >"$work/item"
sed 's/&lt;/</g; s/&gt;/>/g; s/&amp;/\&/g' "$metainfo" | grep -cF "<li>$(cut -c1-40 "$work/item")" >/dev/null ||
  fail "the newest release does not say: $(cat "$work/item")"

# The licence, the same in both packages: a copyright file in Debian's
# machine-readable format whose one licence is the MIT License (Expat, as that
# format calls it) in LICENSE's words, with the same contact as the Maintainer
# field and the changelog's newest signature.
cmp "$root/usr/share/doc/morva-cli/copyright" "$root/usr/share/doc/morva/copyright" ||
  fail "the two packages' copyright files differ"
cmp "$root/usr/share/doc/morva-cli/changelog.gz" "$root/usr/share/doc/morva/changelog.gz" ||
  fail "the two packages' changelogs differ"
copyright=$root/usr/share/doc/morva/copyright
[ "$(head -n1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file is not in the machine-readable format: $(head -n1 "$copyright")"
[ "$(sed -n 's/^License: //p' "$copyright" | sort -u)" = Expat ] ||
  fail "the copyright file names the licences $(sed -n 's/^License: //p' "$copyright" | sort -u | tr '\n' ' ')"
awk '/^License: Expat$/ && ++n == 2 { on = 1; next }
     on && /^ ./ { sub(/^ /, ""); if ($0 == ".") { $0 = "" } print; next }
     on { exit }' "$copyright" >"$work/licence"
tail -n +5 "$source_dir/LICENSE" | diff -u - "$work/licence" >&2 ||
  fail "the copyright file's licence text is not LICENSE's (- LICENSE, + copyright)"
grep -qxF "Copyright: $(sed -n '3s/^Copyright (c) //p' "$source_dir/LICENSE")" "$copyright" ||
  fail "the copyright file does not name LICENSE's holders"
for package in "${packages[@]}"; do
  [ "$(sed -n 's/^Upstream-Contact: //p' "$copyright")" = "$(field "$package" Maintainer)" ] ||
    fail "Upstream-Contact is not the Maintainer of $package: $(sed -n 's/^Upstream-Contact: //p' "$copyright")"
done
signature=$(zcat "$root/usr/share/doc/morva/changelog.gz" | sed -n 's/^ -- \(.*>\)  .*/\1/p' | head -n1)
[ "$signature" = "$(field morva Maintainer)" ] || fail "the changelog is signed by $signature, not the Maintainer"

# Every text file installed as the tree has it names its licence in an SPDX
# line (the copyright file is the licence itself; the man pages and the
# changelog are made from the tree's files).
find "$root" -type f ! -name '*.gz' ! -name copyright | while read -r installed; do
  [ "$(file -b --mime-encoding "$installed")" != binary ] || continue
  grep -c 'SPDX-License-Identifier: MIT\b' "$installed" >/dev/null || fail "${installed#"$root"} has no SPDX line"
done

# The man pages render without a warning of man or groff.
for page in morva-cli Morva; do
  text=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man warns about $page(1)"; }
  [[ $text == "$page(1)"* ]] || fail "$page(1) renders as: $(head -n1 <<<"$text")"
  grep -q 'EXIT STATUS\|LIMITS' <<<"$text" || fail "$page(1) lacks its sections"
done

# lintian, pedantic and with its informational and experimental tags, has
# nothing to say about either package; its whole output is shown.
status=0
lintian --pedantic -I -E --tag-display-limit 0 "$(deb morva-cli)" "$(deb morva)" >"$work/lintian" 2>&1 || status=$?
sed 's/^/lintian: /' "$work/lintian"
tags=$(grep -cE '^[A-Z]: ' "$work/lintian" || true)
[ $status -eq 0 ] && [ "$tags" -eq 0 ] || fail "lintian: exit status $status, $tags tags"
for package in "${packages[@]}"; do
  echo "$package: $(field "$package" Installed-Size) KiB installed, Depends: $(field "$package" Depends)"
done
