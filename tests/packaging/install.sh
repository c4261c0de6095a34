#!/usr/bin/env bash
# An install into a private prefix holds the programs, the data file, the man pages and the
# unit; the installed server, started in a folder far from the build, finds its data file;
# a second server in the same folder is refused while the first runs.
set -euo pipefail
build=$1
work=$(mktemp -d)
stop() {
  if [ -n "${server:-}" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/corvane-server bin/corvane-admin bin/corvane-dump \
         share/corvane-server/cvserver.dat \
         share/man/man1/corvane-server.1.gz share/man/man1/corvane-admin.1.gz \
         share/man/man1/corvane-dump.1.gz share/man/man5/corvane-files.5.gz \
         share/doc/corvane-server/README.md share/doc/corvane-server/copyright \
         share/doc/corvane-server/docs/operator-guide.md etc/logrotate.d/corvane-server \
         lib/systemd/system/corvane-server.service; do
  [ -e "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
# Paths are those of this prefix, filled in at install time.
zcat "$prefix/share/man/man1/corvane-server.1.gz" | grep -q "^.It Pa $prefix/share/corvane-server/cvserver.dat$" ||
  { echo "the man page does not name the installed data file"; exit 1; }
if zgrep -q "@CORVANE_" "$prefix/share/man/man1/corvane-server.1.gz"; then echo "a path was not filled in"; exit 1; fi
if [ -e "$build/corvane-client" ] && [ ! -e "$prefix/bin/corvane-client" ]; then
  echo "corvane-client was built but not installed"; exit 1
fi

folder=$work/server
mkdir -p "$folder"
cd "$folder"
"$prefix/bin/corvane-admin" init >/dev/null
"$prefix/bin/corvane-server" >"$work/first.out" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q "CV Serv v" "$work/first.out" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { echo "installed server ended:"; cat "$work/first.out"; exit 1; }
  sleep 0.1
done
grep -q "CV Serv v" "$work/first.out" || { echo "installed server did not start:"; cat "$work/first.out"; exit 1; }

set +e
"$prefix/bin/corvane-server" >"$work/second.out" 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || { echo "a second server in the folder was not refused"; exit 1; }
grep -q "another server runs in this folder" "$work/second.out" ||
  { echo "second server's message:"; cat "$work/second.out"; exit 1; }

kill -TERM "$server"
wait "$server" || { echo "the first server did not quit cleanly"; exit 1; }
server=
# Once it has ended, the folder is free again.
"$prefix/bin/corvane-server" >"$work/third.out" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q "CV Serv v" "$work/third.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "CV Serv v" "$work/third.out" || { echo "folder still locked after the server ended"; exit 1; }
echo ok
