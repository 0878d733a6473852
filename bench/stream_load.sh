#!/usr/bin/env bash
# Streaming on loopback: the throughput of `tavro serve` sending one large
# song file over 8 kept-alive connections (whole file by "Range: bytes=0-",
# then 1 MiB ranges at random offsets), against nginx serving the same file
# with the same client (wrk), and the latency of `ping` asked one at a time
# by another client while the streams run. Prints what it measured.
#
#   bench/stream_load.sh [seconds per run, default 10]
#
# Builds the release program like ./run does (or uses $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
source "$here/bench/load_common.sh"

# One song of 20 minutes of CD audio (about 200 MiB), the only file of its library.
mkdir -p "$work/music"
sox -n -r 44100 -c 2 -b 16 "$work/music/long.wav" synth 1200 sine 440 vol 0.5
chmod -R a+rX "$work/music"
size="$(stat -c %s "$work/music/long.wav")"

write_server_toml "$work/music"
start_tavro
stream_url="http://127.0.0.1:$tavro_port/rest/stream?apiKey=$key&id=1"
wait_for_song

start_nginx "$work/music" "access_log off; sendfile on;"

# 1 MiB at a random offset for every request.
cat >"$work/ranges.lua" <<EOF
math.randomseed(42)
request = function()
  local start = math.random(0, $size - 1048576)
  wrk.headers["Range"] = "bytes=" .. start .. "-" .. (start + 1048575)
  return wrk.format(nil)
end
EOF

# Latencies of ping asked one after another until the stop file appears.
cat >"$work/ping.py" <<'EOF'
import http.client, os, sys, time
port, key, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", port)
times = []
while not os.path.exists(stop):
    t = time.perf_counter()
    conn.request("GET", "/rest/ping?f=json&apiKey=" + key)
    r = conn.getresponse(); r.read()
    times.append((time.perf_counter() - t) * 1000)
    time.sleep(0.005)
times.sort()
n = len(times)
print("%d %.2f %.2f %.2f" % (n, times[n // 2], times[min(n - 1, int(n * 0.95))], times[-1]))
EOF

mib_per_s() {  # wrk's output -> MiB/s of the body bytes
  awk '/^Transfer\/sec:/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[A-Za-z]+/, "", v);
       f = (u == "GB") ? 1024 : (u == "MB") ? 1 : (u == "KB") ? 1 / 1024 : 1 / 1048576; printf "%.0f", v * f }'
}
run_wrk() {  # url [lua] -> MiB/s
  local script=()
  [ -n "${2:-}" ] && script=(-s "$2")
  wrk -t4 -c8 -d2s -H 'Range: bytes=0-' "${script[@]}" "$1" >/dev/null  # warm-up, page cache
  wrk -t4 -c8 -d"${seconds}s" -H 'Range: bytes=0-' "${script[@]}" "$1" | mib_per_s
}
with_ping() {  # url [lua] -> "MiB/s ping-count median p95 max"
  rm -f "$work/stop"
  python3 "$work/ping.py" "$tavro_port" "$key" "$work/stop" >"$work/ping.out" &
  local ping_pid=$!
  local rate
  rate="$(run_wrk "$@")"
  touch "$work/stop"
  wait "$ping_pid"
  echo "$rate $(cat "$work/ping.out")"
}

read -r whole_t p_n p_med p_95 p_max < <(with_ping "$stream_url")
whole_n="$(run_wrk "http://127.0.0.1:$nginx_port/long.wav")"
read -r part_t q_n q_med q_95 q_max < <(with_ping "$stream_url" "$work/ranges.lua")
part_n="$(run_wrk "http://127.0.0.1:$nginx_port/long.wav" "$work/ranges.lua")"

echo "GET /rest/stream of one $((size / 1048576)) MiB file, 8 kept-alive connections, wrk -t4, ${seconds} s, $(nproc) logical processors"
printf '  whole file (bytes=0-):     tavro %6d MiB/s   nginx %6d MiB/s   tavro/nginx %.2f\n' "$whole_t" "$whole_n" \
  "$(awk -v a="$whole_t" -v b="$whole_n" 'BEGIN { print a / b }')"
printf '  1 MiB random ranges:       tavro %6d MiB/s   nginx %6d MiB/s   tavro/nginx %.2f\n' "$part_t" "$part_n" \
  "$(awk -v a="$part_t" -v b="$part_n" 'BEGIN { print a / b }')"
echo "ping one at a time during the streams (ms)"
printf '  during whole files:        %d pings, median %s, 95th percentile %s, max %s\n' "$p_n" "$p_med" "$p_95" "$p_max"
printf '  during random ranges:      %d pings, median %s, 95th percentile %s, max %s\n' "$q_n" "$q_med" "$q_95" "$q_max"
