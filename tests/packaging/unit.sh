#!/usr/bin/env bash
# systemd's own check of the unit file installed into a private prefix, whose ExecStart names
# the program of that prefix.
set -euo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
unit=$work/prefix/lib/systemd/system/corvane-server.service
# The unit is filled in when it is installed: it names the prefix of this install.
grep -qx "ExecStart=$work/prefix/bin/corvane-server" "$unit" ||
  { echo "the unit does not start $work/prefix/bin/corvane-server:"; grep '^ExecStart' "$unit"; exit 1; }
grep -q '^Type=notify$' "$unit"
grep -q '^User=corvane$' "$unit"
grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$unit"
if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1); then
  echo "$out"; exit 1
fi
# verify reports some problems without failing: treat every line about our unit as one.
if echo "$out" | grep -i "corvane-server.service" | grep -v "^$"; then exit 1; fi
echo ok
