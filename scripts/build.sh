#!/usr/bin/env bash
# Configures (once) and builds the program, its tests and its benchmarks.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=$("$here/scripts/build-engine.sh" --print-prefix)
if [[ ! -f "$here/build/build.ninja" ]]; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_ENGINE_PREFIX="$prefix" >/dev/null
fi
cmake --build "$here/build"
