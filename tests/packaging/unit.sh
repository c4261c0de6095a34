#!/usr/bin/env bash
# systemd's own check of the unit file, with the unit pointing at a real installed program.
set -euo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
unit=$work/corvane-server.service
sed "s|^ExecStart=.*|ExecStart=$work/prefix/bin/corvane-server|" \
  "$work/prefix/lib/systemd/system/corvane-server.service" >"$unit"
grep -q '^Type=notify$' "$unit"
grep -q '^User=corvane$' "$unit"
grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$unit"
if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1); then
  echo "$out"; exit 1
fi
# verify reports some problems without failing: treat every line about our unit as one.
if echo "$out" | grep -i "corvane-server.service" | grep -v "^$"; then exit 1; fi
echo ok
