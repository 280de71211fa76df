#!/usr/bin/env bash
# Builds the graph engine (Kuzu) once from the C++ source its npm package ships
# and installs headers and library into a cache outside the work tree.
# Later runs find the finished cache and return at once.
set -euo pipefail

KUZU_VERSION=0.11.3
KUZU_SHASUM=e4ba3acb3a7d345b69988c918a2840113d27ad5f
KUZU_CMAKE_OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHELL=FALSE
  -DBUILD_TESTS=FALSE
  -DBUILD_BENCHMARK=FALSE
  -DBUILD_EXAMPLES=FALSE
  -DBUILD_PYTHON=FALSE
  -DBUILD_NODEJS=FALSE
  -DBUILD_JAVA=FALSE
  -DBUILD_EXTENSIONS=
  -DBUILD_SINGLE_FILE_HEADER=TRUE
  -DAUTO_UPDATE_GRAMMAR=FALSE
)

cache_root=${TOLVANE_ENGINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane}
options_key=$(printf '%s\n' "${KUZU_CMAKE_OPTIONS[@]}" "$(c++ -dumpfullversion 2>/dev/null || echo cxx)" | sha1sum | cut -c1-12)
prefix="$cache_root/kuzu-$KUZU_VERSION-$options_key"

# Print the prefix only: callers pass it to CMake.
if [[ "${1:-}" == "--print-prefix" ]]; then
  echo "$prefix"
  exit 0
fi

if [[ -f "$prefix/.complete" ]]; then
  echo "engine: cached at $prefix"
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.kuzu-$KUZU_VERSION.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then
  echo "engine: cached at $prefix"
  exit 0
fi

work=$(mktemp -d "$cache_root/build-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "engine: building Kuzu $KUZU_VERSION into $prefix (takes a while, once)"
(cd "$work" && npm pack --silent "kuzu@$KUZU_VERSION" >/dev/null)
tarball="$work/kuzu-$KUZU_VERSION.tgz"
actual=$(sha1sum "$tarball" | cut -d' ' -f1)
if [[ "$actual" != "$KUZU_SHASUM" ]]; then
  echo "engine: checksum mismatch for kuzu-$KUZU_VERSION.tgz: got $actual, want $KUZU_SHASUM" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work" package/kuzu-source
rm -f "$tarball"
src="$work/package/kuzu-source"
jobs=$(nproc)
cmake -S "$src" -B "$work/build" -G Ninja "${KUZU_CMAKE_OPTIONS[@]}" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >"$work/configure.log" 2>&1 \
  || { tail -50 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 \
  || { tail -80 "$work/build.log" >&2; exit 1; }
rm -rf "$prefix"
cmake --install "$work/build" >/dev/null
touch "$prefix/.complete"
echo "engine: installed at $prefix"
