#!/usr/bin/env bash
# The Debian package, made by scripts/package.sh from this build: its control
# fields, its files and their modes, runtime dependencies that cover every
# library the programs load (dpkg -S names their packages), man pages that man
# renders without a warning, a desktop entry that validates, the licence and
# the one maintainer address, programs that run, and no error from lintian
# (its other tags are printed).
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
deb=$work/morva_1.0.0.1_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$work")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = morva ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.0.1 ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[ "$(head -n1 <<<"$description")" = "encrypt one file into another and decrypt it back" ] ||
  fail "synopsis: $(head -n1 <<<"$description")"
[ "$(wc -l <<<"$description")" -gt 3 ] || fail "no extended description"

# Exactly these files, root's, with these modes.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/files"
sort >"$work/want" <<WANT
-rwxr-xr-x root/root ./usr/bin/Morva
-rwxr-xr-x root/root ./usr/bin/morva-cli
-rw-r--r-- root/root ./usr/share/applications/morva.desktop
-rw-r--r-- root/root ./usr/share/bash-completion/completions/morva-cli
-rw-r--r-- root/root ./usr/share/doc/morva/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/morva/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/16x16/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/24x24/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/morva.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/morva.svg
-rw-r--r-- root/root ./usr/share/man/man1/Morva.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/morva-cli.1.gz
WANT
diff -u "$work/want" "$work/files" >&2 || fail "the package's files differ (- wanted, + in the package)"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print; bad = 1 }
                          END { exit bad }' >&2 || fail "folders not 0755 root's"

root=$work/root
dpkg-deb -x "$deb" "$root"
[ "$("$root/usr/bin/morva-cli" --version)" = "morva-cli 1.0.0.1" ] || fail "the packaged morva-cli does not run"
cmp "$root/usr/share/bash-completion/completions/morva-cli" "$source_dir/packaging/morva-cli.bash" ||
  fail "the completion is not packaging/morva-cli.bash"
desktop-file-validate "$root/usr/share/applications/morva.desktop" || fail "the desktop entry does not validate"

# The licence: a copyright file in Debian's machine-readable format whose one
# licence is the MIT License (Expat, as that format calls it) in LICENSE's
# words, with the same contact as the Maintainer field and the changelog's
# newest signature.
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
[ "$(sed -n 's/^Upstream-Contact: //p' "$copyright")" = "$(field Maintainer)" ] ||
  fail "Upstream-Contact is not the Maintainer: $(sed -n 's/^Upstream-Contact: //p' "$copyright")"
signature=$(zcat "$root/usr/share/doc/morva/changelog.gz" | sed -n 's/^ -- \(.*>\)  .*/\1/p' | head -n1)
[ "$signature" = "$(field Maintainer)" ] || fail "the changelog is signed by $signature, not the Maintainer"
grep -qx 'Exec=Morva' "$root/usr/share/applications/morva.desktop" || fail "the entry does not start Morva"

# Every library the programs link comes from a package that Depends names.
depends=" $(field Depends | tr ',|' '  ') "
for program in Morva morva-cli; do
  for soname in $(objdump -p "$root/usr/bin/$program" | awk '$1 == "NEEDED" { print $2 }'); do
    # ldd gives a library as "soname => path" and the dynamic loader, which a
    # program built position-independent with thread-local data links too, by
    # its path alone.
    library=$(ldd "$root/usr/bin/$program" |
      awk -v s="$soname" '$1 == s && $3 ~ /^\// { print $3; exit }
                          $1 ~ /^\// && $2 !~ /=>/ && substr($1, length($1) - length(s)) == "/" s { print $1; exit }')
    [ -n "$library" ] || fail "$program links $soname, which is not found"
    owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null || dpkg -S "$library" 2>/dev/null) ||
      fail "no package owns $library"
    owner=${owner%%:*}
    [[ $depends == *" $owner "* ]] ||
      fail "$program links $library of $owner, which Depends does not name: $(field Depends)"
  done
done

# The man pages render without a warning of man or groff.
for page in morva-cli Morva; do
  text=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man warns about $page(1)"; }
  [[ $text == "$page(1)"* ]] || fail "$page(1) renders as: $(head -n1 <<<"$text")"
  grep -q 'EXIT STATUS\|LIMITS' <<<"$text" || fail "$page(1) lacks its sections"
done

# lintian exits non-zero on an error; every tag it gives is shown.
lintian --info --display-info --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || {
  cat "$work/lintian" >&2
  fail "lintian reports errors"
}
grep -E '^[EWIP]:' "$work/lintian" | sed 's/^/lintian: /' || true
echo "package: $(basename "$deb"), $(dpkg-deb -f "$deb" Installed-Size) KiB installed, Depends: $(field Depends)"
