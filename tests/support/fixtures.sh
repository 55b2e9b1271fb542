#!/usr/bin/env bash
# The expectations of the conformance suites (tests/platform/portable/, the
# engine's tests/cipher/engine_test.cpp), made by the openssl command line on
# Linux before the suites run, on Linux and under Wine alike:
#
#   fixtures.sh DIR
#
# DIR/passwords lists one password-mode case a line, "PLAIN PASSWORD-HEX
# EXPECTED": the plain file, the password as UTF-8 in hex, and the file that
# encrypting PLAIN under PASSWORD must give.
#
# DIR/digests lists one case a line, "DATA-HEX PLAIN EXPECTED": PLAIN under
# the RC4 key that is the MD5 of the bytes DATA.
#
# pair-BITS.pem and pair-BITS.msblob are one RSA pair of BITS bits (1024,
# 2048, 3072), as PEM for the POSIX layer's key store and as a PRIVATEKEYBLOB
# (openssl's MSBLOB) for the platform's container.
#
# simpleblob-N is a SIMPLEBLOB that wraps the N bytes of session-N (16 for an
# RC4 key; 15 and 17 for blobs that hold no such key) under pair-1024, and
# simpleblob-16.stream is keyblob-plain under session-16.
#
# DIR/keyblobs lists one key-blob file a line, "BITS FILE PLAIN": a
# key-blob-mode file that openssl made for pair-BITS (the length, the
# SIMPLEBLOB, the RC4 stream), and its plain text.
set -euo pipefail
dir=$1

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/openssl.sh
. "$here/openssl.sh"
mkdir -p "$dir"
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
# Odd and even lengths, letters outside ASCII, characters outside the BMP
# (two units each), blanks, one-character passwords (their low byte alone).
for password in abcde abcdef 'zażółć gęślą jaźń' '🔑klucz' ' spacje  w środku ' x 'Ω'; do
  add_password_case "$password" 1500
done
for password in a pässwörd '日本語のパスワード' 'x😀y' '🔑'; do
  add_password_case "$password" 3001
done
# A stream that the provider suite cuts into calls of every size.
add_password_case stream 5000

: >digests
head -c 100 /dev/urandom >plain-100
data=$(printf '%s' 'one two three' | to_hex)
openssl_rc4 "$(printf '%s' "$data" | from_hex | openssl dgst -md5 -r | cut -d' ' -f1)" \
  plain-100 digest-1
printf '%s %s %s\n' "$data" plain-100 digest-1 >>digests

for bits in 1024 2048 3072; do
  openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$bits" -out "pair-$bits.pem" 2>/dev/null
  openssl rsa -in "pair-$bits.pem" -outform MSBLOB -out "pair-$bits.msblob" 2>/dev/null
done

# SIMPLEBLOB of the session key in hex under pair-BITS: type, version,
# reserved, CALG_RC4, CALG_RSA_KEYX, then the RSA output least significant
# byte first.
simpleblob_hex() { # SESSION-HEX BITS
  local wrapped
  wrapped=$(printf '%s' "$1" | from_hex |
    openssl pkeyutl -encrypt -inkey "pair-$2.pem" -pkeyopt rsa_padding_mode:pkcs1 | to_hex)
  printf '010200000168000000a40000%s' "$(printf '%s' "$wrapped" | reverse_hex)"
}

head -c 2500 /dev/urandom >keyblob-plain
for n in 15 16 17; do
  session=$(openssl rand -hex "$n")
  printf '%s' "$session" | from_hex >"session-$n"
  simpleblob_hex "$session" 1024 | from_hex >"simpleblob-$n"
done
openssl_rc4 "$(to_hex <session-16)" keyblob-plain simpleblob-16.stream

: >keyblobs
for bits in 1024 3072; do
  session=$(openssl rand -hex 16)
  blob=$(simpleblob_hex "$session" "$bits")
  openssl_rc4 "$session" keyblob-plain "stream-$bits"
  { le32_hex $((${#blob} / 2)); printf '%s' "$blob"; } | from_hex >"keyblob-$bits"
  cat "stream-$bits" >>"keyblob-$bits"
  printf '%s %s %s\n' "$bits" "keyblob-$bits" keyblob-plain >>keyblobs
done
