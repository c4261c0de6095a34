#!/usr/bin/env bash
# Installs the dependencies, builds the server and starts it in a ready-to-use server folder.
#   scripts/start.sh [--setup-only] [FOLDER]
# FOLDER (default: server/ beside the checkout; a relative one is taken from the current
# directory) is set up first when it has no Users folder, new or empty: corvane-admin init
# makes the folders and accounts and prints the admin password once. The build is quiet: one
# line, its log in build/start-build.log. Then the folder's full path, the admin password and
# the commands to try are shown, and the server runs in the folder (unless --setup-only).
set -euo pipefail
here=$(pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
run=1
if [ "${1:-}" = "--setup-only" ]; then
  run=0
  shift
fi
folder="${1:-$top/server}"
case "$folder" in
  /*) ;;
  *) folder="$here/$folder" ;;
esac

cd "$top"
mkdir -p build
log="$top/build/start-build.log"
echo "Building corvane-server (the log is in $log) ..."
if ! { scripts/install-deps.sh && scripts/build.sh release; } >"$log" 2>&1; then
  echo "The build failed. The end of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
fi

mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
password=""
if [ ! -d "$folder/Users" ]; then
  if ! init=$("$top/build/corvane-admin" -d "$folder" init 2>&1); then
    echo "$init" >&2
    echo "Setting up $folder failed." >&2
    exit 1
  fi
  password=$(printf '%s\n' "$init" | sed -n 's/^ *Password for admin: //p')
fi

echo
echo "Server folder: $folder"
if [ -n "$password" ]; then
  echo "Admin password: $password"
  echo "  (shown only now; it is stored hashed. A new one: build/corvane-admin -d \"$folder\" account passwd admin)"
else
  echo "Admin password: set when the folder was made (a new one: build/corvane-admin -d \"$folder\" account passwd admin)"
fi
echo
echo "Try, from $top in another terminal:"
echo "  build/corvane-client localhost who"
echo "  build/corvane-client --login admin localhost ls"
echo "  build/corvane-admin -d \"$folder\" prefs show"
echo
[ "$run" -eq 1 ] || exit 0
# exec keeps this process's id: it is the server's.
echo "The server runs here as process $$: Ctrl-C stops it, kill -HUP $$ reloads its settings."
cd "$folder"
exec "$top/build/corvane-server"
