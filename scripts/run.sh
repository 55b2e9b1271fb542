#!/usr/bin/env bash
# Installs what is missing, builds Morva and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target Morva
exec build/app/Morva "$@"
