#!/usr/bin/env bash
# Installs what is missing (the windows set of scripts/deps.sh), builds
# Morva.exe and morva-cli.exe for 32-bit Windows into build-windows/ (the
# windows preset), and packs them with a short README into
# build-windows/Morva-<version>-win32.zip.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh windows
cmake --preset windows
cmake --build --preset windows -j "$(nproc)" --target Morva morva-cli
(cd build-windows && cpack -G ZIP >/dev/null)
ls build-windows/Morva-*-win32.zip
