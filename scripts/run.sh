#!/usr/bin/env bash
# Installs what building and running needs (the run set of scripts/deps.sh),
# builds Morva and morva-cli into build/ (the run preset: the normal build
# without the test suites) and starts Morva.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh run
cmake --preset run
cmake --build --preset run -j "$(nproc)"
exec build/app/Morva "$@"
