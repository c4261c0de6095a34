#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) on C++ units.
#   scripts/tidy.sh             the units changed against main (committed or not)
#   scripts/tidy.sh <base>      the units changed against another base
#   scripts/tidy.sh --all       every unit of the build (what CI runs), in parallel
#   scripts/tidy.sh -- <files>  the given files
# Needs a build folder with compile_commands.json (build-test/, made by scripts/build.sh test).
# Headers are checked through the units that include them. Exits non-zero on a finding.
# A finding that is right for the code as it stands is silenced at its line with
# NOLINT(check-name) and the reason beside it.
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
elif [ "${1:-}" = "--all" ]; then
  # The tracked units the build compiles (the fuzz targets are built by clang only, with
  # CORVANE_FUZZ, and are not in this build).
  mapfile -t files < <(comm -12 <(git ls-files '*.cpp' | sort) \
    <(sed -n 's|^ *"file": "'"$PWD"'/\(.*\)",*$|\1|p' "$build/compile_commands.json" | sort -u))
else
  base=${1:-main}
  mapfile -t files < <( { git diff --name-only --diff-filter=d "$(git merge-base HEAD "$base")";
                          git diff --name-only --diff-filter=d; } |
                        sort -u | grep -E '^(src|tools|tests|bench)/.*\.cpp$' || true)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "tidy: no C++ units"
  exit 0
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s\0' "${files[@]}" |
  xargs -0 -n 4 -P "${CORVANE_TIDY_JOBS:-$(nproc)}" \
    clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option 2>/dev/null >"$out" || true
# A header's finding comes once for every unit that includes it: each is shown once.
findings=$(grep -E 'warning:|error:' "$out" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy: $(echo "$findings" | wc -l) findings in ${#files[@]} units" >&2
  exit 1
fi
echo "tidy: ${#files[@]} units, no findings"
