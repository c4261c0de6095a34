#!/usr/bin/env bash
# The README's "Connect to it" block, run as written (from a checkout whose build/ holds the
# built programs, against a server of our own on a free port instead of 5500): every line
# succeeds, the listener in its other terminal sees the message, and nothing trips the flood
# rules.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
stop() {
  for p in ${listener:-} ${server:-}; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT
export ASAN_OPTIONS=detect_leaks=0
mkdir -p "$work/checkout/build" "$work/server"
ln -s "$build/corvane-client" "$work/checkout/build/corvane-client"
cp "$source/README.md" "$work/checkout/README.md"

password=$("$build/corvane-admin" -d "$work/server" init | sed -n 's/^ *Password for admin: //p')
# A random port may be taken: the server then says it cannot bind, and another is tried.
started() { grep -qE "Corvane Server started|Listening on" "$work/server.out" 2>/dev/null; }
refused() { grep -qiE "cannot bind|already in use|permission denied" "$work/server.out" 2>/dev/null; }
for _ in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 40000))
  "$build/corvane-admin" -d "$work/server" prefs set port "$port" >/dev/null
  (cd "$work/server" && exec "$build/corvane-server") >"$work/server.out" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    started || refused || ! kill -0 "$server" 2>/dev/null && break
    sleep 0.1
  done
  if started && ! refused && kill -0 "$server" 2>/dev/null; then break; fi
  kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; server=
done
[ -n "${server:-}" ] || { echo "no server could start:"; cat "$work/server.out"; exit 1; }

# The indented block of the section, with our port.
awk '/^## Connect to it/ {on=1; next} /^## / {on=0} on && /^    / {print substr($0, 5)}' \
  "$source/README.md" | sed "s/localhost /localhost:$port /" >"$work/block.sh"
grep -q "listen" "$work/block.sh" || { echo "no listen line in the README's block"; exit 1; }
cd "$work/checkout"
# The listen line runs in its other terminal; the rest in order, in one shell.
listen=$(grep -m1 " listen" "$work/block.sh" | sed 's/ *#.*//')
bash -c "$listen" >"$work/listen.out" 2>&1 &
listener=$!
for _ in $(seq 100); do
  grep -q "Login successful" "$work/server.out" && break
  sleep 0.1
done
grep -v " listen" "$work/block.sh" >"$work/rest.sh"
if ! printf '%s\n' "$password" | bash -e "$work/rest.sh" >"$work/rest.out" 2>&1; then
  echo "the README's block failed:"; cat "$work/rest.out"; echo "--- server:"; cat "$work/server.out"; exit 1
fi
cmp -s README.md copy.md || { echo "the download differs from the upload"; exit 1; }
grep -q "First post" "$work/rest.out" || { cat "$work/rest.out"; exit 1; }
for _ in $(seq 50); do grep -q "Welcome" "$work/listen.out" && break; sleep 0.1; done
grep -q "Welcome" "$work/listen.out" || { echo "the listener saw no message:"; cat "$work/listen.out"; exit 1; }
if grep -qi "autobanned\|flood" "$work/server.out"; then echo "the block tripped a limit:"; cat "$work/server.out"; exit 1; fi
echo ok
