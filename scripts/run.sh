#!/bin/sh
# Installs what is missing, builds, and starts the application.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
if [ -x build/bin/quillmark ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec build/bin/quillmark "$@"
fi
build/bin/quillmark-cli paths
build/bin/quillmark-cli plans list
