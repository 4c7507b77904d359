#!/usr/bin/env bash
# Installs what is missing, builds Ferrolink and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRO_BUILD_TESTS=OFF
cmake --build build --target ferrolink
exec ./build/Ferrolink/ferrolink "$@"
