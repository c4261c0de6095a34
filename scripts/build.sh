#!/usr/bin/env bash
# Builds the project.
#   scripts/build.sh          Release build in build/ (the program and its data file)
#   scripts/build.sh test     sanitizer build (ASan + UBSan) of everything in build-test/
#   scripts/build.sh fuzz     libFuzzer targets with clang in build-fuzz/
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
case "${1:-release}" in
  release)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
    cmake --build build -j "$jobs"
    ;;
  test)
    cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
    cmake --build build-test -j "$jobs"
    ;;
  fuzz)
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCORVANE_FUZZ=ON -DCORVANE_WERROR=OFF -DCORVANE_BENCH=OFF >/dev/null
    cmake --build build-fuzz -j "$jobs"
    ;;
  *)
    echo "usage: $0 [release|test|fuzz]" >&2
    exit 2
    ;;
esac
