#!/usr/bin/env bash
# Installs what is missing, builds the release program and starts the
# converter's window. Arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vorlix
exec "$build/app/vorlix" "$@"
