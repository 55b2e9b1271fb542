#!/usr/bin/env bash
# Installs what is missing, builds Morva (the normal preset) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset normal
cmake --build --preset normal -j "$(nproc)" --target Morva
exec build/app/Morva "$@"
