#!/usr/bin/env bash
# scripts/run.sh in a scratch tree: it asks the build for the program alone,
# starts it with the given arguments, and names the step that failed.
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/scripts" "$scratch/build"
cp "$source_dir/scripts/run.sh" "$scratch/scripts/run.sh"

failures=0
check() {  # description, then the test
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# Stand-ins: each records how it was called; SETUP_FAILS and BUILD_FAILS make
# them fail, BUILD_MAKES says whether the build leaves a program behind.
cat >"$scratch/scripts/setup.sh" <<'STUB'
#!/usr/bin/env bash
echo "setup $*" >>"$(dirname "$0")/../calls"
[[ -z "${SETUP_FAILS:-}" ]]
STUB
cat >"$scratch/scripts/build.sh" <<'STUB'
#!/usr/bin/env bash
here=$(dirname "$0")/..
echo "build $*" >>"$here/calls"
[[ -z "${BUILD_FAILS:-}" ]] || exit 2
if [[ -n "${BUILD_MAKES:-}" ]]; then
  printf '#!/usr/bin/env bash\necho "started $*" >>"$(dirname "$0")/../calls"\n' >"$here/build/tolvane"
  chmod +x "$here/build/tolvane"
fi
STUB
chmod +x "$scratch/scripts/"*.sh

run() {  # environment assignments; prints the error output, keeps the status
  rm -f "$scratch/calls" "$scratch/build/tolvane"
  env "$@" bash "$scratch/scripts/run.sh" --flag value 2>"$scratch/err" >/dev/null
  status=$?
  err=$(cat "$scratch/err")
  calls=$(cat "$scratch/calls" 2>/dev/null)
}

run BUILD_MAKES=1
check "a good build starts the program with the arguments" test "$status" = 0
check "only the program is built" test "$calls" = $'setup \nbuild tolvane\nstarted --flag value'

run BUILD_FAILS=1
check "a failed build fails the command" test "$status" = 1
check "a failed build is named" grep -q "Building the program failed" <<<"$err"
check "nothing starts after a failed build" test "$calls" = $'setup \nbuild tolvane'

run SETUP_FAILS=1
check "a failed set-up fails the command" test "$status" = 1
check "a failed set-up is named" grep -q "Setting up the machine failed" <<<"$err"
check "nothing is built after a failed set-up" test "$calls" = "setup "

run
check "a build without a program fails the command" test "$status" = 1
check "a build without a program says so" grep -q "left no program at" <<<"$err"

exit $((failures > 0))
