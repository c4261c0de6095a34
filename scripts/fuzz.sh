#!/usr/bin/env bash
# Runs every fuzzer in build-fuzz/fuzz for the given number of seconds (default 10) each.
# A crash or a sanitizer finding fails the run; corpora live in build-fuzz/corpus/<name>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
shopt -s nullglob
fuzzers=(build-fuzz/fuzz/*_fuzz)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzzers built"
  exit 0
fi
# A sanitizer report ends the fuzzer with an error (the build also makes undefined behaviour
# fatal), so a finding fails the run instead of scrolling past in the log.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
pids=()
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  mkdir -p "build-fuzz/corpus/$name" "build-fuzz/artifacts/$name"
  seeds="tests/fuzz/seeds/$name"
  args=("build-fuzz/corpus/$name")
  [ -d "$seeds" ] && args+=("$seeds")
  ( "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="build-fuzz/artifacts/$name/" "${args[@]}" \
      > "build-fuzz/$name.log" 2>&1 && echo "fuzz $name: ok" ) || { echo "fuzz $name: FAILED"; tail -40 "build-fuzz/$name.log"; exit 1; } &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
