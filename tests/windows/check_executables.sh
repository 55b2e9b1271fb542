#!/usr/bin/env bash
# The built Windows programs, looked at from outside with binutils and
# wrestool: 32-bit PE for Intel 80386, the console subsystem for morva-cli.exe
# and the GUI one for Morva.exe, imports of the platform's own DLLs only (the
# C and C++ runtimes are linked in), and the resources of both with their ids
# and languages.
#
#   check_executables.sh OBJDUMP morva-cli.exe [Morva.exe]
set -uo pipefail
objdump=$1
cli=$2
gui=${3:-}

status=0
fail() {
  echo "FAIL $1" >&2
  status=1
}

# The platform's DLLs that the programs may import; any other DLL (libgcc's,
# libstdc++'s, winpthread's) would have to ship beside them.
allowed="ADVAPI32.DLL COMCTL32.DLL COMDLG32.DLL GDI32.DLL KERNEL32.DLL MSVCRT.DLL SHELL32.DLL USER32.DLL"

check_pe() { # EXE SUBSYSTEM-NUMBER SUBSYSTEM-NAME REQUIRED-DLL...
  local exe=$1 number=$2 name=$3
  shift 3
  local name_of
  name_of=$(basename "$exe")
  if [ ! -f "$exe" ]; then
    fail "$name_of: missing"
    return
  fi
  # The PE header itself: "PE\0\0" at e_lfanew, then the machine, 0x014c.
  local at
  at=$(od -An -tu4 -j 60 -N 4 "$exe" | tr -d ' ')
  [ "$(od -An -tx1 -j "$at" -N 6 "$exe" | tr -d ' ')" = 504500004c01 ] ||
    fail "$name_of: no PE header for Intel 80386"
  local headers
  headers=$("$objdump" -p "$exe")
  grep -qE '^Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$headers" ||
    fail "$name_of: not PE32 (32-bit)"
  grep -qE "^Subsystem[[:space:]]+0000000$number[[:space:]]+\($name\)" <<<"$headers" ||
    fail "$name_of: not the $name subsystem"
  local dlls dll
  dlls=$(sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' <<<"$headers" | tr '[:lower:]' '[:upper:]' | sort -u)
  [ -n "$dlls" ] || fail "$name_of: imports nothing"
  for dll in $dlls; do
    grep -qw -- "$dll" <<<"$allowed" || fail "$name_of imports $dll, which is not the platform's"
  done
  for dll in "$@"; do
    grep -qx -- "$dll" <<<"$dlls" || fail "$name_of does not import $dll"
  done
  echo "$name_of: PE32, i386, $name, imports $(tr '\n' ' ' <<<"$dlls")"
}

check_pe "$cli" 3 "Windows CUI" ADVAPI32.DLL KERNEL32.DLL

# Type, name and language of every resource of the program: EXPECTED, one
# "TYPE NAME LANGUAGE" a line.
check_resources() { # EXE EXPECTED SUMMARY
  local listed
  listed=$(wrestool -l "$1" | sed -nE 's/^--type=([0-9]+) --name=([0-9]+) --language=([0-9]+).*/\1 \2 \3/p' |
    sort -n -k1,1 -k2,2)
  if [ "$listed" = "$(sort -n -k1,1 -k2,2 <<<"$2")" ]; then
    echo "$(basename "$1"): resources $3"
  else
    fail "$(basename "$1"): resources are
$(wrestool -l "$1")"
  fi
}

# morva-cli.exe: the version block and the manifest in English (United
# States, 1033), and nothing else.
check_resources "$cli" "$(printf '16 1 1033\n24 1 1033')" "version 1, manifest 1"

if [ -n "$gui" ]; then
  check_pe "$gui" 2 "Windows GUI" ADVAPI32.DLL COMCTL32.DLL COMDLG32.DLL KERNEL32.DLL USER32.DLL
  # Type, name and language of every resource: the icons 1 to 13 and their
  # group 128 in Polish (1045), dialog 102, the version block and the
  # manifest in English (United States, 1033), and nothing else.
  check_resources "$gui" "$(
    for i in $(seq 1 13); do echo "3 $i 1045"; done
    echo "5 102 1033"
    echo "14 128 1045"
    echo "16 1 1033"
    echo "24 1 1033"
  )" "icon 1-13, group icon 128, dialog 102, version 1, manifest 1"
fi
exit $status
