#!/usr/bin/env bash
# The web door's static files against nginx serving the same file, side by side in one run:
# requests per second with wrk (keep-alive, one thread, 16 connections: the door takes at most 16 from one address) for the web client's
# index page, each server on the one core given.
#
#   bench/web-static-bench.sh [--server build/corvane-server] [--cpu 3] [--seconds 10]
#                             [--rounds 3] [--file web/static/index.html] [--gzip]
#
# --gzip puts the file's .gz beside it for both servers (nginx with gzip_static on) and has wrk
# ask with "Accept-Encoding: gzip", as a browser does.
#
# The server runs headless in a temporary server folder with `web on`; nginx runs with its
# defaults for static files (one worker process, sendfile on, keep-alive on, access log off so
# that neither side writes a line per request). The rows alternate, so that neither always runs
# on a warm or a cold machine.
set -euo pipefail
cd "$(dirname "$0")/.."
server=build/corvane-server
cpu=3
seconds=10
rounds=3
file=web/static/index.html
nginx=/usr/sbin/nginx
gzip=0
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --file) file=$2; shift 2 ;;
    --nginx) nginx=$2; shift 2 ;;
    --gzip) gzip=1; shift ;;
    *) echo "usage: $0 [--server PATH] [--cpu N] [--seconds N] [--rounds N] [--file F] [--gzip]" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 77; }
[ -x "$nginx" ] || { echo "no nginx at $nginx" >&2; exit 77; }
server=$(realpath "$server")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/web-static.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A port that is free with the next one (a control port's transfer port), below the ephemeral
# range: a machine busy with many connections may hold any ephemeral port by the time the
# server binds it.
free_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(1000):
    p = random.randrange(10000, max(10002, low - 2))
    try:
        for q in (p, p + 1):
            s = socket.socket()
            s.bind(("0.0.0.0", q))
            s.close()
        print(p)
        break
    except OSError:
        pass
PY
}
mkdir -p "$tmp/server/site" "$tmp/nginx/logs" "$tmp/nginx/html"
cp "$file" "$tmp/server/site/index.html"
cp "$file" "$tmp/nginx/html/index.html"
wrkargs=()
gzipconf=""
if [ "$gzip" -eq 1 ]; then
  gzip -9 -n -c "$file" > "$tmp/server/site/index.html.gz"
  cp "$tmp/server/site/index.html.gz" "$tmp/nginx/html/index.html.gz"
  wrkargs=(-H "Accept-Encoding: gzip")
  gzipconf="gzip_static on;"
fi

control=$(free_port)
web=$(free_port)
admin="$(dirname "$server")/corvane-admin"
"$admin" -d "$tmp/server" prefs set port "$control" >/dev/null
printf 'web on\nweb.port %s\nweb.folder site\n' "$web" > "$tmp/server/Settings.conf"
(exec taskset -c "$cpu" "$server" -d "$tmp/server" </dev/null >/dev/null 2>&1) &
pids+=($!)
port=$(free_port)
cat > "$tmp/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $tmp/nginx/logs/error.log;
pid $tmp/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  $gzipconf
  default_type text/html;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.1:$port; root $tmp/nginx/html; }
}
CONF
taskset -c "$cpu" "$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$web/" && curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

run() {  # label url
  local rps
  rps=$(wrk -t1 -c16 -d"${seconds}s" "${wrkargs[@]}" "$2" | awk '/Requests\/sec/ {print $2}')
  printf '%-28s %10s requests/s\n' "$1" "$rps"
}
echo "file $(stat -c %s "$file") bytes$([ "$gzip" -eq 1 ] && echo ", its .gz asked for"), both servers on cpu $cpu, wrk -t1 -c16 -d${seconds}s"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    run "nginx" "http://127.0.0.1:$port/index.html"
    run "corvane-server web door" "http://127.0.0.1:$web/index.html"
  else
    run "corvane-server web door" "http://127.0.0.1:$web/index.html"
    run "nginx" "http://127.0.0.1:$port/index.html"
  fi
done
