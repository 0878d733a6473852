#!/usr/bin/env bash
# Load on loopback: requests per second of `tavro serve` answering GET /health
# over 16 kept-alive connections, against nginx serving a tiny static file in
# the same run with the same client (wrk), and the server's resident memory
# at idle with an empty library. Prints what it measured.
#
#   bench/serve_load.sh [seconds per run, default 10]
#
# Builds the release program like ./run does (or uses $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
source "$here/bench/load_common.sh"

# --- tavro, empty library ---
write_server_toml
start_tavro
sleep 2
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
idle_kb="$(rss_kb "$tavro_pid")"

# --- nginx, one tiny file ---
mkdir -p "$work/www"
printf '{"status":"ok"}' >"$work/www/health.json"
chmod -R a+rX "$work/www"
start_nginx "$work/www" "access_log $work/nginx/access.log;"

load() {  # url -> requests per second
  wrk -t4 -c16 -d2s "$1" >/dev/null  # warm-up
  wrk -t4 -c16 -d"${seconds}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
tavro_rps="$(load "http://127.0.0.1:$tavro_port/health")"
nginx_rps="$(load "http://127.0.0.1:$nginx_port/health.json")"
loaded_kb="$(rss_kb "$tavro_pid")"

echo "GET /health, 16 kept-alive connections, wrk -t4, ${seconds} s, $(nproc) logical processors"
printf '  tavro serve /health:       %10.0f requests/s\n' "$tavro_rps"
printf '  nginx tiny static file:    %10.0f requests/s\n' "$nginx_rps"
awk -v a="$tavro_rps" -v b="$nginx_rps" 'BEGIN { printf "  tavro / nginx:             %10.2f\n", a / b }'
echo "tavro serve resident memory, empty library"
awk -v k="$idle_kb" 'BEGIN { printf "  at idle:                   %10.1f MB\n", k / 1024 }'
awk -v k="$loaded_kb" 'BEGIN { printf "  after the load:            %10.1f MB\n", k / 1024 }'
