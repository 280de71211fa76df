#!/usr/bin/env bash
# Configures (once) and builds the program, its tests and its benchmarks, or
# only the targets named on the command line.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=$("$here/scripts/build-engine.sh" --print-prefix)
if [[ ! -f "$here/build/build.ninja" ]]; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_ENGINE_PREFIX="$prefix" >/dev/null
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$here/build" "${targets[@]}"
