#!/usr/bin/env bash
# Installs what building and running needs (the run set of scripts/deps.sh),
# builds Morva and morva-cli into build-run/ (the run preset: the normal build
# without the test suites, and without treating warnings as errors) and
# starts Morva.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh run
cmake --preset run
cmake --build --preset run -j "$(nproc)"
exec build-run/app/Morva "$@"
