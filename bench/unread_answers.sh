#!/usr/bin/env bash
# Answers nobody reads, over loopback against `tavro serve` (release build):
# `connections` signed-in connections from `hosts` loopback addresses
# (127.0.0.2, 127.0.0.3 …) each ask once for the lyrics of a song whose
# ".lrc" makes an answer of about 1 MB, with a 4 KiB receive window, and then
# never read, for `seconds`; meanwhile a signed-in ping is asked every 20 ms
# from 127.0.0.1. Prints the answer's size; the server's resident memory
# (idle, highest while the connections are open, a second and a minute after
# they closed); the ping's median, 95th percentile and worst latency; and
# how the connections were answered (the status line each got first).
#
#   bench/unread_answers.sh [connections, default 2048] [hosts, default 8]
#                           [seconds, default 50]
#
# The server closes an answer's connection once nothing was read for its
# write time (60 s): hold for less to see the memory while they are open.
# On loopback the kernel takes megabytes of each answer into its socket
# buffers (up to the system's TCP memory limit), so less than the whole
# answer stays with the server.
#
# Builds the release program like ./run does (or uses $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
connections="${1:-2048}"
hosts="${2:-8}"
seconds="${3:-50}"
source "$here/bench/load_common.sh"

music="$work/music"
mkdir -p "$music"
ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.5 \
  -metadata title=Words -metadata artist=Bench "$music/words.flac"
# Just under the 512 KiB an ".lrc" may have; quotes are escaped in JSON, so
# the answer is about twice as long.
python3 - "$music/words.lrc" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    for i in range(5700):
        f.write(f"[{i // 6000:02d}:{i // 100 % 60:02d}.{i % 100:02d}]" + '"' * 80 + "\n")
EOF

write_server_toml "$music"
start_tavro
wait_for_song
idle="$(rss_mb "$tavro_pid")"
api="http://127.0.0.1:$tavro_port/rest"
answer_bytes="$(curl -s "$api/getLyricsBySongId?apiKey=$key&f=json&id=1" | wc -c)"

cat >"$work/unread.py" <<'EOF'
# The connections that never read; each peeks at its first status line only.
import resource, socket, sys, time, collections
port, key, count, hosts, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
request = f"GET /rest/getLyricsBySongId?apiKey={key}&f=json&id=1 HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
socks, seen = [], collections.Counter()
for i in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((f"127.0.0.{2 + i % hosts}", 0))
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        socks.append(s)
    except OSError:
        seen["connect failed"] += 1
        s.close()
end = time.monotonic() + seconds
time.sleep(max(0, end - time.monotonic()))
for s in socks:
    s.setblocking(False)
    try:
        first = s.recv(64, socket.MSG_PEEK).split(b"\r\n")[0].decode(errors="replace")
    except BlockingIOError:
        first = "nothing yet"
    except OSError:
        first = "reset"
    seen[first or "closed"] += 1
    s.close()
for what, n in sorted(seen.items()):
    print(f"  {what}: {n}")
EOF

write_ping_script

python3 "$work/unread.py" "$tavro_port" "$key" "$connections" "$hosts" "$seconds" >"$work/unread.out" &
unread_pid=$!
read -r pings failed p50 p95 worst peak _ < <(python3 "$work/ping.py" "$tavro_port" "$key" "$seconds" "$tavro_pid")
wait "$unread_pid"
sleep 1
after_0="$(rss_mb "$tavro_pid")"
sleep 59
after_60="$(rss_mb "$tavro_pid")"

echo "$connections connections from $hosts host(s) asking for a $answer_bytes-byte answer and never reading," \
  "held ${seconds} s, $(nproc) logical processors"
echo "tavro serve resident memory"
printf '  at idle:                       %8s MB\n' "$idle"
printf '  highest while they were open:  %8s MB\n' "$peak"
printf '  a second after they closed:    %8s MB\n' "$after_0"
printf '  a minute after they closed:    %8s MB\n' "$after_60"
echo "signed-in ping every 20 ms meanwhile ($pings answered, $failed failed)"
printf '  median %s ms, 95th percentile %s ms, worst %s ms\n' "$p50" "$p95" "$worst"
echo "how the connections were answered"
cat "$work/unread.out"
echo "load average (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg)"
