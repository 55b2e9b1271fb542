#!/usr/bin/env bash
# Files cross between Linux and Windows: morva-cli.exe under Wine against the
# Linux morva-cli.
#
#   interop.sh LINUX-CLI WINDOWS-CLI
#
# - Password mode, a table of passwords (Polish, outside the BMP, blanks) and
#   sizes around the 1000-byte block: both programs write the same bytes and
#   the same run log, and each decrypts the other's file.
# - morva-cli's own lines (warnings before a run, the explanation after a
#   failed one, refused password lines) and exit statuses, the same on both.
# - Many files into a folder, -q silent on success, -V, a password file with
#   a byte order mark, '-' for the standard streams through pipes: the same
#   files, lines and statuses on both.
# - Key-blob mode, once the pair is moved as the README says: a pair made on
#   Windows goes to Linux (export-key-pair, openssl rsa -inform MSBLOB), one
#   made on Linux goes to Windows (openssl rsa -outform MSBLOB,
#   import-key-pair, which replaces a pair only with --replace); each side
#   decrypts the other's file.
# Prints a line per case and a closing count; fails when a case fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/windows/wine-prefix.sh
. "$here/wine-prefix.sh"
# shellcheck source=tests/windows/checks.sh
. "$here/checks.sh"

if [ ! -x "$1" ]; then
  echo "interop: no Linux morva-cli at $1 (build the normal preset first)" >&2
  exit 1
fi
if [ ! -f "$2" ]; then
  echo "interop: no morva-cli.exe at $2" >&2
  exit 1
fi
linux_cli=$(realpath "$1")
windows_cli=$(realpath "$2")

trap wine_prefix_stop EXIT
wine_prefix_start || exit 1
work=$wine_scratch/work
mkdir -p "$work"
cd "$work" || exit 1
# The Linux program's key store, away from the user's.
export XDG_DATA_HOME=$wine_scratch/linux-data
store=$XDG_DATA_HOME/morva

linux() { "$linux_cli" "$@" </dev/null; }
windows() { wine_run "$windows_cli" "$@"; }

# One password-mode case: PASSWORD SIZE [NAME-STEM]
password_case() {
  local password=$1 size=$2 stem=${3:-plain}
  local name="password '$password', $size bytes"
  local plain=$stem-$size.txt
  [ -f "$plain" ] || head -c "$size" /dev/urandom >"$plain"
  printf '%s\n' "$password" >pw.txt
  rm -f lin.bin win.bin lin.back win.back
  linux encrypt --password-file pw.txt "$plain" out.bin >lin.log 2>lin.err || {
    fail "$name" "Linux encryption failed: $(cat lin.err)"
    return
  }
  mv out.bin lin.bin
  windows encrypt --password-file pw.txt "$plain" out.bin >win.log 2>win.err || {
    fail "$name" "Windows encryption failed: $(cat win.err)"
    return
  }
  mv out.bin win.bin
  if ! cmp -s lin.bin win.bin; then
    fail "$name" "the two files differ"
    return
  fi
  if ! cmp -s lin.log win.log; then
    fail "$name" "the run logs differ: $(diff lin.log win.log | head -5)"
    return
  fi
  windows decrypt --password-file pw.txt lin.bin win.back >/dev/null 2>win.err &&
    linux decrypt --password-file pw.txt win.bin lin.back >/dev/null 2>lin.err || {
    fail "$name" "a decryption failed: $(cat win.err lin.err)"
    return
  }
  if cmp -s win.back "$plain" && cmp -s lin.back "$plain"; then
    pass "$name"
  else
    fail "$name" "a decryption gave other bytes"
  fi
}

for size in 0 1 999 1000 1001 2000 2001 65539; do
  password_case abc "$size"
done
for password in a ab 'zażółć gęślą jaźń' 'ZAŻÓŁĆ' '🔑klucz' 'a😀b' ' odstęp na początku i końcu ' \
  'tab	w środku' 'x'; do
  password_case "$password" 1001
done
# Wide file names on both sides, the same run log.
password_case hasło 2500 'zażółć 😀'

# The password from standard input and from a file with a wide name.
printf 'tajne hasło\n' >'hasło.txt'
head -c 3000 /dev/urandom >stdin-plain
linux encrypt --password-file 'hasło.txt' stdin-plain lin.bin >/dev/null 2>&1
printf 'tajne hasło\r\n' | timeout 60 wine "$windows_cli" encrypt --password-file - stdin-plain \
  win.bin >/dev/null 2>win.err
if cmp -s lin.bin win.bin; then
  pass "password from standard input (CR LF) on Windows, from hasło.txt on Linux"
else
  fail "password from standard input" "the files differ: $(cat win.err)"
fi
rm -f win.bin
windows encrypt --password-file 'hasło.txt' stdin-plain win.bin >/dev/null 2>win.err
if cmp -s lin.bin win.bin; then
  pass "password file with a wide name on Windows"
else
  fail "password file with a wide name" "the files differ: $(cat win.err)"
fi

# The rest of the contract, which morva-cli's own code keeps on both sides:
# the warnings before a run, the line that explains a failed one, the
# refused password lines. Each case runs both programs in one folder on the
# same files; exit status, standard output and standard error must match.
printf 'some text\n' >full.txt
: >empty.txt
mkdir -p folder
printf '\n' >pw-empty-line
: >pw-empty-file
printf 'a\0b\n' >pw-nul
head -c 65537 /dev/zero | tr '\0' x >pw-long
printf '\n' >>pw-long
same_contract() { # NAME ARGS...
  local name=$1
  shift
  printf 'older\n' >dest.txt
  rm -f out.bin
  linux "$@" >lin.log 2>lin.err
  local lin_status=$?
  printf 'older\n' >dest.txt
  rm -f out.bin
  windows "$@" >win.log 2>win.err
  local win_status=$?
  if [ $lin_status -eq $win_status ] && cmp -s lin.log win.log && cmp -s lin.err win.err; then
    pass "$name: exit $win_status and the same lines"
  else
    fail "$name" "exit $lin_status / $win_status; $(diff lin.log win.log; diff lin.err win.err)"
  fi
}
same_contract "a missing source" encrypt --password-file pw.txt missing out.bin
same_contract "an empty source" encrypt --password-file pw.txt empty.txt out.bin
same_contract "a folder as the source" encrypt --password-file pw.txt folder out.bin
same_contract "a destination with content" encrypt --password-file pw.txt full.txt dest.txt
same_contract "the warnings left out (-q)" encrypt -q --password-file pw.txt empty.txt dest.txt
same_contract "a missing folder on the destination's path" \
  encrypt --password-file pw.txt full.txt no/such/out.bin
same_contract "a missing password file" encrypt --password-file no-such-pw full.txt out.bin
same_contract "an empty first password line" encrypt --password-file pw-empty-line full.txt out.bin
same_contract "an empty password file" encrypt --password-file pw-empty-file full.txt out.bin
same_contract "a NUL in the password line" encrypt --password-file pw-nul full.txt out.bin
same_contract "a password line over 64 KiB" encrypt --password-file pw-long full.txt out.bin
same_contract "an unknown option" decrypt --fast full.txt out.bin

# Many files into a folder: each side writes the same files and the same
# lines (Windows joins a folder's names with backslashes, as its shell does),
# with the same exit status.
mkdir -p tree/sub
printf 'top\n' >tree/top.txt
head -c 3001 /dev/urandom >tree/sub/deep.bin
many_contract() { # NAME ARGS...
  local name=$1
  shift
  rm -rf many lin-many
  mkdir many
  printf 'keep\n' >many/dest.txt
  linux "$@" >lin.log 2>lin.err
  local lin_status=$?
  mv many lin-many
  mkdir many
  printf 'keep\n' >many/dest.txt
  windows "$@" >win.log 2>win.err
  local win_status=$?
  tr '\\' / <win.log >win.log.slashes
  tr '\\' / <win.err >win.err.slashes
  if [ $lin_status -eq $win_status ] && cmp -s lin.log win.log.slashes &&
    cmp -s lin.err win.err.slashes && diff -r lin-many many >/dev/null; then
    pass "$name: exit $win_status, the same files and lines"
  else
    fail "$name" "exit $lin_status / $win_status; $(diff lin.log win.log.slashes
      diff lin.err win.err.slashes
      diff -r lin-many many)"
  fi
}
many_contract "many files with failures among them" \
  encrypt -q --password-file pw.txt --output-dir many full.txt missing tree dest.txt 'hasło.txt'
many_contract "a tree walked, an output overwritten (-r -f -v)" \
  encrypt -q -r -f -v --password-file pw.txt --output-dir many tree dest.txt
many_contract "many files with the run log" \
  decrypt --password-file pw.txt --output-dir many full.txt empty.txt

# -q: a run that succeeds prints nothing; -V is --version.
windows encrypt -q --password-file pw.txt full.txt out.bin >win.log 2>win.err
status=$?
if [ $status -eq 0 ] && [ ! -s win.log ] && [ ! -s win.err ]; then
  pass "a run that succeeds prints nothing with -q"
else
  fail "-q" "exit $status: $(cat win.log win.err)"
fi
if [ "$(windows -V 2>&1)" = "$(linux --version)" ]; then
  pass "-V is --version"
else
  fail "-V" "$(windows -V 2>&1)"
fi

# A password file that an editor saved with a UTF-8 byte order mark: the mark
# is no part of the password, on either side.
printf '\xEF\xBB\xBFzażółć\r\n' >pw-bom.txt
printf 'zażółć\n' >pw-plain.txt
rm -f lin.bin win.bin
linux encrypt -q --password-file pw-plain.txt full.txt lin.bin
windows encrypt -q --password-file pw-bom.txt full.txt win.bin
if cmp -s lin.bin win.bin; then
  pass "a byte order mark before the password is dropped"
else
  fail "byte order mark" "the files differ"
fi

# '-' for the standard streams, through pipes both ways: the same files as
# the Linux morva-cli's, and a reader that goes away fails the run alike.
head -c 250001 /dev/urandom >stream-plain
linux encrypt -q --password-file pw.txt stream-plain lin-stream.bin
rm -f win-stream.bin win-stream.back
timeout 120 wine "$windows_cli" encrypt -q --password-file pw.txt - - <stream-plain \
  2>win.err | cat >win-stream.bin
if cmp -s lin-stream.bin win-stream.bin && [ ! -s win.err ]; then
  pass "standard input to standard output, encrypted"
else
  fail "streams, encrypting" "$(cat win.err)"
fi
timeout 120 wine "$windows_cli" decrypt -q --password-file pw.txt - - <lin-stream.bin \
  2>win.err | cat >win-stream.back
if cmp -s win-stream.back stream-plain && [ ! -s win.err ]; then
  pass "standard input to standard output, decrypted"
else
  fail "streams, decrypting" "$(cat win.err)"
fi
head -c 3000000 /dev/urandom >stream-big
linux encrypt -q --password-file pw.txt stream-big - 2>lin.err | head -c 10 >/dev/null
timeout 120 wine "$windows_cli" encrypt -q --password-file pw.txt stream-big - </dev/null \
  2>win.err | head -c 10 >/dev/null
status=${PIPESTATUS[0]}
if [ "$status" -eq 1 ] && tail -n 1 lin.err | cmp -s - <(tail -n 1 win.err); then
  pass "a reader that goes away: exit 1 and the same explanation"
else
  fail "broken pipe" "exit $status: $(tail -n 1 win.err)"
fi

# A pair made on Windows moves to Linux.
head -c 2500 /dev/urandom >kb-plain
windows encrypt kb-plain win-kb.bin >win.log 2>win.err
if [ "$(head -c 4 win-kb.bin | od -An -tu4 | tr -d ' ')" != 140 ]; then
  fail "Windows's first key-blob file" "no 140-byte key blob: $(cat win.log win.err)"
fi
rm -f pair.blob
if windows export-key-pair pair.blob >win.log 2>win.err; then
  mkdir -m 700 -p "$store"
  openssl rsa -inform MSBLOB -in pair.blob -out "$store/exchange-key.pem" 2>/dev/null
  chmod 600 "$store/exchange-key.pem"
  rm -f lin.back
  if linux decrypt win-kb.bin lin.back >/dev/null 2>lin.err && cmp -s lin.back kb-plain; then
    pass "a key-blob file made on Windows decrypts on Linux once the pair is moved"
  else
    fail "Windows pair on Linux" "$(cat lin.err)"
  fi
  linux encrypt kb-plain lin-kb.bin >/dev/null 2>&1
  rm -f win.back
  if windows decrypt lin-kb.bin win.back >/dev/null 2>win.err && cmp -s win.back kb-plain; then
    pass "a key-blob file made on Linux with the moved pair decrypts on Windows"
  else
    fail "moved pair back on Windows" "$(cat win.err)"
  fi
else
  fail "export-key-pair" "$(cat win.log win.err)"
fi

# A pair made on Linux moves to Windows, replacing the one there.
rm -rf "$store"
linux encrypt kb-plain lin-kb.bin >/dev/null 2>lin.err
openssl rsa -in "$store/exchange-key.pem" -outform MSBLOB -out linux-pair.blob 2>/dev/null
windows import-key-pair linux-pair.blob >win.log 2>win.err
status=$?
rm -f win.back
windows decrypt win-kb.bin win.back >/dev/null 2>&1
if [ $status -eq 1 ] && grep -q -- --replace win.err && cmp -s win.back kb-plain; then
  pass "import-key-pair keeps a different pair without --replace"
else
  fail "import-key-pair without --replace" "exit $status: $(cat win.log win.err)"
fi
windows import-key-pair --replace linux-pair.blob >win.log 2>win.err
status=$?
rm -f win.back
if [ $status -eq 0 ] && windows decrypt lin-kb.bin win.back >/dev/null 2>win.err &&
  cmp -s win.back kb-plain; then
  pass "a key-blob file made on Linux decrypts on Windows once the pair is imported"
else
  fail "Linux pair on Windows" "exit $status: $(cat win.log win.err)"
fi
windows encrypt kb-plain win-kb3072.bin >/dev/null 2>&1
rm -f lin.back
if [ "$(head -c 4 win-kb3072.bin | od -An -tu4 | tr -d ' ')" = 396 ] &&
  linux decrypt win-kb3072.bin lin.back >/dev/null 2>lin.err && cmp -s lin.back kb-plain; then
  pass "Windows wraps under the imported 3072-bit pair (L = 396), Linux decrypts it"
else
  fail "Windows under the Linux pair" "$(cat lin.err)"
fi

# The key-pair commands' edges: an existing file is never overwritten, the
# pair already there is no change, a file that is no pair is refused.
cp linux-pair.blob kept.blob
windows export-key-pair kept.blob >win.log 2>win.err
status=$?
if [ $status -eq 1 ] && cmp -s kept.blob linux-pair.blob && grep -q 'never overwritten' win.err; then
  pass "export-key-pair never overwrites a file"
else
  fail "export-key-pair over a file" "exit $status: $(cat win.log win.err)"
fi
windows import-key-pair linux-pair.blob >win.log 2>win.err
status=$?
if [ $status -eq 0 ] && grep -q 'nothing changed' win.log; then
  pass "import-key-pair of the pair already there changes nothing"
else
  fail "import-key-pair of the same pair" "exit $status: $(cat win.log win.err)"
fi
for bad in kb-plain lin-kb.bin; do
  windows import-key-pair "$bad" >win.log 2>win.err
  status=$?
  if [ $status -eq 1 ] && grep -q 'is not a key pair file' win.err; then
    pass "import-key-pair refuses $bad, which holds no pair"
  else
    fail "import-key-pair of $bad" "exit $status: $(cat win.log win.err)"
  fi
done
rm -f win.back
windows decrypt lin-kb.bin win.back >/dev/null 2>win.err
if cmp -s win.back kb-plain; then
  pass "the refused imports left the pair as it was"
else
  fail "after the refused imports" "$(cat win.err)"
fi

# A file that is no key-blob file, decrypted without a password: the
# providers give other codes for some damage (a key-blob length of 0: the
# POSIX layer NTE_BAD_DATA, the platform ERROR_INVALID_PARAMETER; a wrapped
# algorithm of RC2: NTE_BAD_ALGID and NTE_BAD_FLAGS), and morva-cli's last line
# explains each alike.
{
  printf '\0\0\0\0'
  head -c 100 /dev/urandom
} >zero-length.bin
# Byte 5 of the blob (the file's 10th) is the high byte of the wrapped
# algorithm: 0x68 (RC4) becomes 0x66 (RC2).
{
  head -c 9 lin-kb.bin
  printf '\x66'
  tail -c +11 lin-kb.bin
} >rc2.bin
for damaged in zero-length.bin rc2.bin; do
  rm -f lin.back win.back
  linux decrypt "$damaged" lin.back >/dev/null 2>lin.err
  lin_status=$?
  windows decrypt "$damaged" win.back >/dev/null 2>win.err
  win_status=$?
  if [ $lin_status -eq 1 ] && [ $win_status -eq 1 ] &&
    tail -n 1 lin.err | grep -q 'does not start with a key-blob header' &&
    tail -n 1 lin.err | cmp -s - <(tail -n 1 win.err); then
    pass "$damaged without a password: the same explanation on both"
  else
    fail "$damaged" "exit $lin_status / $win_status; $(tail -n 1 lin.err) / $(tail -n 1 win.err)"
  fi
done

# --help says where the pair lives on Windows and how it moves.
windows --help >win.log 2>win.err
status=$?
if [ $status -eq 0 ] && grep -q 'default key container' win.log &&
  grep -q 'export-key-pair FILE' win.log && grep -q 'import-key-pair \[--replace\] FILE' win.log &&
  ! grep -q XDG_DATA_HOME win.log && [ ! -s win.err ]; then
  pass "--help names the key container and the two key-pair commands"
else
  fail "--help" "exit $status: $(cat win.log win.err)"
fi

echo "interop: $passed passed, $failed failed"
[ $failed -eq 0 ]
