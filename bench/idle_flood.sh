#!/usr/bin/env bash
# Idle connections on loopback: `tavro serve` (release build) given 4,200
# TCP connections from 127.0.0.1 that never send a byte, while another host
# (127.0.0.2) asks for `ping` on a new connection every 50 ms. Prints how many
# of the idle connections the server kept open and turned away, the other
# host's ping latencies (median, 95th percentile, worst) while they are held,
# and how long the kept ones stayed open.
#
#   bench/idle_flood.sh [connections, default 4200]
#
# Builds the release program like ./run does (or uses $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
connections="${1:-4200}"
source "$here/bench/load_common.sh"

mkdir -p "$work/music"
write_server_toml "$work/music"
start_tavro
sleep 1

cat >"$work/idle.py" <<'PY'
import socket, statistics, sys, time, http.client, resource
port, count, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1024), hard))
idle = []
for _ in range(count):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.connect(("127.0.0.1", port))
    idle.append(s)
opened = time.monotonic()
# The server turns away what it has no room for at once: a 503 and a close.
time.sleep(0.5)
turned_away = 0
for s in idle:
    s.setblocking(False)
    try:
        if s.recv(64).startswith(b"HTTP/1.1 503"):
            turned_away += 1
    except BlockingIOError:
        pass
times = []
for _ in range(40):
    started = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=("127.0.0.2", 0))
    c.request("GET", f"/rest/ping?apiKey={key}&f=json")
    a = c.getresponse()
    body = a.read()
    times.append((time.monotonic() - started) * 1000 if a.status == 200 and b'"ok"' in body else float("inf"))
    c.close()
    time.sleep(0.05)
# How long the kept ones were left open with nothing sent.
closed_after = []
for s in idle:
    s.setblocking(True)
    s.settimeout(120)
    try:
        while s.recv(4096):
            pass
    except OSError:
        pass
    closed_after.append(time.monotonic() - opened)
times.sort()
print(f"{count - turned_away} {turned_away} {statistics.median(times):.1f} "
      f"{times[int(0.95 * len(times))]:.1f} {times[-1]:.1f} {max(closed_after):.1f}")
PY

read -r kept refused p50 p95 worst open_for < <(python3 "$work/idle.py" "$tavro_port" "$connections" "$key")
echo "$connections idle connections from 127.0.0.1, $(nproc) logical processors"
echo "  kept open: $kept, turned away at once: $refused"
echo "  the kept ones closed by the server within ${open_for} s of opening"
echo "ping from 127.0.0.2 on a new connection each time (40 in a row, while they are held)"
printf '  median %s ms, 95th percentile %s ms, worst %s ms (inf: not answered 200)\n' "$p50" "$p95" "$worst"
