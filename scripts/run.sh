#!/usr/bin/env bash
# Sets up, builds and starts Tolvane. Only the program is built: the tests
# and the benchmarks are the test command's (scripts/test.sh).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if ! "$here/scripts/setup.sh"; then
  echo "Setting up the machine failed (see the messages above); nothing was built." >&2
  exit 1
fi
if ! "$here/scripts/build.sh" tolvane; then
  echo "Building the program failed (see the compiler's messages above); nothing was started." >&2
  exit 1
fi
if [[ ! -x "$here/build/tolvane" ]]; then
  echo "The build finished but left no program at $here/build/tolvane." >&2
  exit 1
fi
exec "$here/build/tolvane" "$@"
