#!/usr/bin/env bash
# Makes the two Debian packages build-run/morva-cli_VERSION_ARCH.deb and
# build-run/morva_VERSION_ARCH.deb (morva-cli_1.0.0.1_amd64.deb and
# morva_1.0.0.1_amd64.deb on a PC): installs what building them needs (the
# package set of scripts/deps.sh), builds Morva, morva-cli and their man pages
# into build-run/ (the run preset) and has CPack's DEB generator package what
# they install, morva-cli's part and the desktop program's part each into its
# own.
#
#   bash scripts/package.sh
#   bash scripts/package.sh --from BUILD [--out FOLDER]
#
# --from packages a build made already (with its man pages) into FOLDER
# (default: BUILD), and installs and builds nothing; the test command's
# package test uses it on the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."

from=""
out=""
while [ $# -gt 0 ]; do
  case $1 in
    --from) from=${2:?--from needs a BUILD folder}; shift 2 ;;
    --out) out=${2:?--out needs a FOLDER}; shift 2 ;;
    *) echo "package.sh: unknown argument '$1' (see its header)" >&2; exit 2 ;;
  esac
done

if [ -z "$from" ]; then
  bash scripts/deps.sh package
  cmake --preset run -DMORVA_MAN_PAGES=ON
  cmake --build build-run -j "$(nproc)"
  from=build-run
fi
out=${out:-$from}
cpack --config "$from/CPackConfig.cmake" -B "$out"
