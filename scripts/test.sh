#!/bin/sh
# Installs what is missing, builds, and runs every test through ctest.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
cd build
ctest --output-on-failure --no-tests=error -j2 --timeout 900
