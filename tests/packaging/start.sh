#!/usr/bin/env bash
# scripts/start.sh in a checkout whose build is already made: a relative folder is taken from
# the current directory, an existing empty folder is set up (accounts made, the password
# shown and working), the build's output goes to its log, and a second run leaves the folder
# as it is.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A checkout of the script with the dependency and build steps standing in (they only log).
mkdir -p "$work/checkout/scripts" "$work/checkout/build" "$work/elsewhere/empty"
cp "$source/scripts/start.sh" "$work/checkout/scripts/"
printf '#!/bin/sh\necho "deps: nothing to do"\n' >"$work/checkout/scripts/install-deps.sh"
printf '#!/bin/sh\necho "compiling a great deal"\n' >"$work/checkout/scripts/build.sh"
chmod +x "$work/checkout/scripts/"*.sh
for p in corvane-admin corvane-server corvane-client; do
  ln -s "$build/$p" "$work/checkout/build/$p"
done

cd "$work/elsewhere"
out=$(ASAN_OPTIONS=detect_leaks=0 bash "$work/checkout/scripts/start.sh" --setup-only empty)
echo "$out" | grep -q "^Building corvane-server (the log is in $work/checkout/build/start-build.log)" ||
  { echo "no progress line:"; echo "$out"; exit 1; }
if echo "$out" | grep -q "compiling a great deal"; then echo "the build was not quiet:"; echo "$out"; exit 1; fi
grep -q "compiling a great deal" "$work/checkout/build/start-build.log"
echo "$out" | grep -qx "Server folder: $work/elsewhere/empty" || { echo "$out"; exit 1; }
[ -d "$work/elsewhere/empty/Users/admin" ] || { echo "the empty folder was not set up"; exit 1; }
[ ! -e "$work/checkout/empty" ] || { echo "the folder was made in the checkout"; exit 1; }
password=$(echo "$out" | sed -n 's/^Admin password: //p')
[ ${#password} -ge 16 ] || { echo "no admin password shown:"; echo "$out"; exit 1; }
[ "$(echo "$out" | grep -c '^  build/corvane-')" -eq 3 ] || { echo "not three commands:"; echo "$out"; exit 1; }

before=$(cat "$work/elsewhere/empty/Users/admin/UserData" | od -c)
again=$(ASAN_OPTIONS=detect_leaks=0 bash "$work/checkout/scripts/start.sh" --setup-only "$work/elsewhere/empty")
echo "$again" | grep -q "set when the folder was made" || { echo "$again"; exit 1; }
[ "$(od -c <"$work/elsewhere/empty/Users/admin/UserData")" = "$before" ]
echo ok
