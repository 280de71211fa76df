#!/usr/bin/env bash
# Sets up, builds and starts Tolvane.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
if [[ ! -x "$here/build/tolvane" ]]; then
  echo "The window is not built yet: only the store and its tests exist so far." >&2
  exit 1
fi
exec "$here/build/tolvane" "$@"
