#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, page tests, end-to-end
# tests of the real window (also against a test build pointed at local
# stand-ins for the outside services), the unit tests again under ThreadSanitizer and
# AddressSanitizer, and each fuzz target for FUZZ_SECONDS (60).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# Wall time of each step, printed at the end: where the run's time goes.
timings=$(mktemp)
failures=$(mktemp)
counts=$(mktemp)
trap 'rm -f "$failures" "$timings" "$counts"' EXIT
step_started=$SECONDS
step_done() {
  printf '%6d s  %s\n' $((SECONDS - step_started)) "$1" >>"$timings"
  step_started=$SECONDS
}

"$here/scripts/setup.sh"
step_done "set-up"
"$here/scripts/build.sh"
step_done "build: program, tests, benchmarks"

jobs=$(nproc)
status=0

# Records the tests that failed in a build folder's last ctest run, each with
# the end of its output, so that the end of the whole run names them even
# when only its last lines are kept.
note_failures() {
  local dir=$1 log=$1/Testing/Temporary/LastTestsFailed.log name
  status=1
  [[ -f "$log" ]] || { echo "== $dir: failed before any test ran" >>"$failures"; return; }
  while IFS=: read -r _ name; do
    local output
    output=$(awk -v name="$name" '
      $0 ~ "Testing: " name "$" { inside = 1; next }
      inside && $0 == "<end of output>" { exit }
      inside' "$dir/Testing/Temporary/LastTest.log")
    {
      echo "== $dir: $name failed. Where it failed:"
      grep -E -A8 'Failure$|^not ok|Error[:]|timed out' <<<"$output" | head -n 60
      echo "== the end of its output:"
      tail -n 20 <<<"$output"
    } >>"$failures"
  done <"$log"
}

# Runs ctest in a build folder with the given arguments, noting what failed
# and keeping ctest's count for the total at the end.
run_tests() {
  local dir=$1 output
  shift
  output=$(mktemp)
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  local ran=0
  (cd "$dir" && "$@") | tee "$output" || { ran=$?; note_failures "$dir"; }
  # A run that failed before ctest counted anything counts as one failure.
  if ! grep -E '^[0-9]+% tests passed' "$output" >>"$counts" && ((ran != 0)); then
    echo "0% tests passed, 1 tests failed out of 1" >>"$counts"
  fi
  rm -f "$output"
}

run_tests "$here/build" "$here/scripts/test-session.sh" ctest --output-on-failure -j "$jobs" "$@"
step_done "tests: unit, page, end-to-end"

# The end-to-end tests that point the program at local stand-ins for its
# outside services, against a test build of the program in its own folder.
dir="$here/build-endpoints"
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_TEST_ENDPOINTS=ON -DTOLVANE_ENGINE_PREFIX="$("$here/scripts/build-engine.sh" --print-prefix)" >/dev/null
fi
cmake --build "$dir" --target tolvane
step_done "build: test-endpoint program"
run_tests "$dir" "$here/scripts/test-session.sh" ctest --output-on-failure --no-tests=error -j "$jobs" -L endpoints
step_done "tests: end-to-end against local services"

# The unit tests again under ThreadSanitizer and under AddressSanitizer with
# UndefinedBehaviorSanitizer, each in a build folder of its own.
prefix=$("$here/scripts/build-engine.sh" --print-prefix)
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tests/sanitizer/tsan.supp"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export LSAN_OPTIONS="suppressions=$here/tests/sanitizer/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
for sanitizer in thread address; do
  dir="$here/build-$sanitizer"
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTOLVANE_SANITIZE=$sanitizer -DTOLVANE_ENGINE_PREFIX="$prefix" >/dev/null
  fi
  cmake --build "$dir"
  step_done "build: unit tests under $sanitizer sanitizer"
  run_tests "$dir" "$here/scripts/test-session.sh" ctest --output-on-failure -j "$jobs" -L unit
  step_done "tests: unit under $sanitizer sanitizer"
done

# Fuzz targets: built by clang in their own folder, each run for a while.
if compgen -G "$here/fuzz/*.cmake" >/dev/null; then
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$here/build-fuzz" -G Ninja \
    -DTOLVANE_FUZZ=ON -DTOLVANE_ENGINE_PREFIX="$prefix" >/dev/null
  cmake --build "$here/build-fuzz"
  step_done "build: fuzz targets"
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} run_tests "$here/build-fuzz" ctest --output-on-failure -j "$jobs" -L fuzz
  step_done "fuzz targets"
fi
echo "==== Time of each step (on $jobs cores):"
cat "$timings"
if [[ -s "$failures" ]]; then
  echo "==== Failed:"
  cat "$failures"
fi
# ctest's lines read "N% tests passed, F tests failed out of T".
awk '{ failed += $4; total += $NF } END { printf "All: %d passed, %d failed\n", total - failed, failed }' "$counts"
exit $status
