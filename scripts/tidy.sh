#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) on the C++ units a change touched.
#   scripts/tidy.sh             the units changed against main (committed or not)
#   scripts/tidy.sh <base>      the units changed against another base
#   scripts/tidy.sh -- <files>  the given files
# Needs a build folder with compile_commands.json (build-test/, made by scripts/build.sh test).
# Headers are checked through the units that include them. Exits non-zero on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CORVANE_TIDY_BUILD:-build-test}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: run scripts/build.sh test first" >&2
  exit 2
fi
if [ "${1:-}" = "--" ]; then
  shift
  files=("$@")
else
  base=${1:-main}
  mapfile -t files < <( { git diff --name-only --diff-filter=d "$(git merge-base HEAD "$base")";
                          git diff --name-only --diff-filter=d; } |
                        sort -u | grep -E '^(src|tools|tests|bench)/.*\.cpp$' || true)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "tidy: no changed C++ units"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option "$f" 2>/dev/null | grep -E 'warning:|error:' -A3 && status=1
done
exit "$status"
