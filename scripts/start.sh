#!/usr/bin/env bash
# Installs the dependencies, builds the server and starts it in a ready-to-use server folder
# (default: server/ beside the checkout). A new folder is set up first with corvane-admin init,
# which prints the admin password once.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
scripts/install-deps.sh
scripts/build.sh release
folder="${1:-$top/server}"
if [ ! -d "$folder" ]; then
  mkdir -p "$folder"
  if [ -x build/corvane-admin ]; then
    (cd "$folder" && "$top/build/corvane-admin" init)
  fi
fi
cd "$folder"
exec "$top/build/corvane-server"
