# Expectations from the openssl command line for the Windows suites' scripts,
# sourced by them. Bytes as hex with coreutils alone.

to_hex() { od -An -v -tx1 | tr -d ' \n'; }
from_hex() {
  local h
  h=$(cat)
  printf '%b' "$(printf '%s' "$h" | sed 's/../\\x&/g')"
}
reverse_hex() { fold -w2 | tac | tr -d '\n'; }
le32_hex() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

# RC4 of file IN into file OUT under a key in hex: openssl_rc4 KEY-HEX IN OUT
openssl_rc4() {
  openssl enc -rc4 -K "$1" -nosalt -provider legacy -provider default -in "$2" -out "$3"
}

# The password's key, in hex: the MD5 of the first n bytes of its UTF-16LE
# text, n being its number of UTF-16 units.
password_key() {
  local utf16 units
  utf16=$(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | to_hex)
  units=$((${#utf16} / 4))
  printf '%s' "${utf16:0:$((units * 2))}" | from_hex | openssl dgst -md5 -r | cut -d' ' -f1
}
