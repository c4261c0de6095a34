#!/usr/bin/env bash
# Installs the dependencies, checks the layer order of the includes and the formatting,
# builds the program and the sanitizer test build, runs clang-tidy over every unit of that
# build, runs every test, then runs each fuzzer for a short, bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
git ls-files -z '*.h' '*.cpp' | xargs -0 clang-format --dry-run -Werror
scripts/build.sh release
scripts/build.sh test
scripts/tidy.sh --all
(cd build-test && ctest --output-on-failure -j "$(nproc)" --timeout 300)
scripts/web-test.sh
scripts/build.sh fuzz
scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-10}"
