#!/usr/bin/env bash
# The expectations of the Windows engine suite, made by the openssl command
# line on Linux before the suite runs under Wine:
#
#   fixtures.sh DIR
#
# DIR/passwords lists one password-mode case a line, "PLAIN PASSWORD-HEX
# EXPECTED": the plain file, the password as UTF-8 in hex, and the file that
# encrypting PLAIN under PASSWORD must give. DIR/keyblobs lists one key-blob
# file a line, "PAIR FILE PLAIN": an RSA pair as a PRIVATEKEYBLOB (openssl's
# MSBLOB), a key-blob-mode file that openssl made for it (the length, the
# SIMPLEBLOB, the RC4 stream), and its plain text.
set -euo pipefail
dir=$1

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/openssl.sh
. "$here/openssl.sh"
cd "$dir"

: >passwords
case_number=0
add_password_case() { # PASSWORD SIZE
  local plain=plain-$2 expected
  [ -f "$plain" ] || head -c "$2" /dev/urandom >"$plain"
  case_number=$((case_number + 1))
  expected=password-$case_number
  openssl_rc4 "$(password_key "$1")" "$plain" "$expected"
  printf '%s %s %s\n' "$plain" "$(printf '%s' "$1" | to_hex)" "$expected" >>passwords
}
# Around the 1000-byte block, and a file of several MiB.
for size in 0 1 999 1000 1001 2000 2001 3145745; do
  add_password_case abc "$size"
done
# Odd and even lengths, Polish letters, a character outside the BMP (two
# units), blanks, a one-character password (its low byte alone).
for password in abcde abcdef 'zażółć gęślą jaźń' '🔑klucz' ' spacje  w środku ' x 'Ω'; do
  add_password_case "$password" 1500
done

: >keyblobs
head -c 2500 /dev/urandom >keyblob-plain
for bits in 1024 3072; do
  openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$bits" -out "pair-$bits.pem" 2>/dev/null
  openssl rsa -in "pair-$bits.pem" -outform MSBLOB -out "pair-$bits.msblob" 2>/dev/null
  session=$(openssl rand -hex 16)
  wrapped=$(printf '%s' "$session" | from_hex |
    openssl pkeyutl -encrypt -inkey "pair-$bits.pem" -pkeyopt rsa_padding_mode:pkcs1 | to_hex)
  # SIMPLEBLOB: type, version, reserved, CALG_RC4, CALG_RSA_KEYX, then the
  # RSA output least significant byte first.
  blob=010200000168000000a40000$(printf '%s' "$wrapped" | reverse_hex)
  openssl_rc4 "$session" keyblob-plain "stream-$bits"
  { le32_hex $((${#blob} / 2)); printf '%s' "$blob"; } | from_hex >"keyblob-$bits"
  cat "stream-$bits" >>"keyblob-$bits"
  printf '%s %s %s\n' "pair-$bits.msblob" "keyblob-$bits" keyblob-plain >>keyblobs
done
