#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, page tests, end-to-end
# tests of the real window, and each fuzz target for FUZZ_SECONDS (60).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"

jobs=$(nproc)
status=0
(cd "$here/build" && "$here/scripts/test-session.sh" ctest --output-on-failure -j "$jobs" "$@") || status=1

# Fuzz targets: built by clang in their own folder, each run for a while.
if compgen -G "$here/fuzz/*.cmake" >/dev/null; then
  prefix=$("$here/scripts/build-engine.sh" --print-prefix)
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$here/build-fuzz" -G Ninja \
    -DTOLVANE_FUZZ=ON -DTOLVANE_ENGINE_PREFIX="$prefix" >/dev/null
  cmake --build "$here/build-fuzz"
  (cd "$here/build-fuzz" && FUZZ_SECONDS=${FUZZ_SECONDS:-60} ctest --output-on-failure -j "$jobs" -L fuzz) || status=1
fi
exit $status
