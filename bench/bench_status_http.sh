#!/usr/bin/env bash
# Request rate of the status service against nginx serving the same replies, in one run: the
# service alone (bench_status_http_server: StatusHttpSvc::start on 127.0.0.1, two workers) and
# nginx (two worker processes, "return 200" with the same bodies and headers, no logging), each
# loaded by wrk with keep-alive connections on /v10/health and /v10/status.
#
#   bench/bench_status_http.sh BUILD_DIR [SECONDS] [CONNECTIONS]
#
# BUILD_DIR holds bench/bench_status_http_server already built (nothing is built here).
# SECONDS (default 10) per route and server; CONNECTIONS (default 50); wrk runs 2 threads.
# Prints one row per route: requests/s of each server, their ratio, and the CPU time each
# server used per request (user + system, all its threads or processes).
set -euo pipefail
build=${1:?usage: bench_status_http.sh BUILD_DIR [SECONDS] [CONNECTIONS]}
secs=${2:-10}
conns=${3:-50}
server=$build/bench/bench_status_http_server
[ -x "$server" ] || { echo "no $server (build the bench_status_http_server target)" >&2; exit 1; }
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d /tmp/bench_status_http.XXXXXX)
svc_pid="" nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null && wait "$svc_pid" 2>/dev/null
  # The service's counters file ("/dev/shm/tovi-mrcp.<uid>/<program>"), once the program is gone.
  rm -f "/dev/shm/tovi-mrcp.$(id -u)/bench_status_http_server"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_for <what> <command...>: polls (10 s) until the command succeeds.
wait_for() {
  local what=$1 i
  shift
  for ((i = 0; i < 100; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$what did not come up" >&2
  exit 1
}

svc_port=$(free_port)
"$server" --port "$svc_port" >"$tmp/svc.out" 2>&1 &
svc_pid=$!
wait_for "bench_status_http_server" grep -q "^listening" "$tmp/svc.out"
svc=http://127.0.0.1:$svc_port

# nginx answers with the service's own bodies, fetched now.
health=$(curl -sS "$svc/v10/health")
status=$(curl -sS "$svc/v10/status")
ngx_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    server_tokens off;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$ngx_port;
        default_type "application/json; charset=utf-8";
        add_header Cache-Control no-store;
        location = /v10/health { return 200 '$health'; }
        location = /v10/status { return 200 '$status'; }
    }
}
EOF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!
wait_for nginx curl -sf "http://127.0.0.1:$ngx_port/v10/health"

for route in /v10/health /v10/status; do
  a=$(curl -sS "$svc$route") b=$(curl -sS "http://127.0.0.1:$ngx_port$route")
  [ "$a" = "$b" ] || { echo "the two servers answer $route differently" >&2; exit 1; }
done

# rate <url>: wrk's requests per second (and a non-2xx count check).
rate() {
  local out
  out=$(wrk -t2 -c"$conns" -d"${secs}s" "$1")
  if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx answers from $1:" >&2; echo "$out" >&2; exit 1; fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

cpu_ms() {   # cpu_ms PID...: user + system CPU of the processes so far, ms
  local pid
  for pid in "$@"; do cat "/proc/$pid/stat"; done |
    awk -v t="$(getconf CLK_TCK)" '{ sum += $14 + $15 } END { print int(sum * 1000 / t) }'
}
ngx_pids=("$nginx_pid" $(ps --ppid "$nginx_pid" -o pid=))

echo "wrk -t2 -c$conns -d${secs}s, keep-alive; $(nproc) CPUs; load $(cut -d' ' -f1 /proc/loadavg)"
printf "%-12s %14s %14s %7s %15s %15s\n" route "service req/s" "nginx req/s" ratio "service us/req" "nginx us/req"
for route in /v10/health /v10/status; do
  c0=$(cpu_ms "$svc_pid")
  s=$(rate "$svc$route")
  c1=$(cpu_ms "$svc_pid")
  n0=$(cpu_ms "${ngx_pids[@]}")
  n=$(rate "http://127.0.0.1:$ngx_port$route")
  n1=$(cpu_ms "${ngx_pids[@]}")
  awk -v r="$route" -v s="$s" -v n="$n" -v c="$((c1 - c0))" -v nc="$((n1 - n0))" -v d="$secs" \
    'BEGIN { printf "%-12s %14.0f %14.0f %7.2f %15.1f %15.1f\n", r, s, n, s / n, c * 1000 / (s * d), nc * 1000 / (n * d) }'
done
