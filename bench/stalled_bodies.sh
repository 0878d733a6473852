#!/usr/bin/env bash
# Stalled request bodies from many hosts, over loopback against `tavro serve`
# (release build): each of `hosts` loopback addresses (127.0.0.2, 127.0.0.3 …)
# in turn takes as much of the body budget as it is let with anonymous form
# posts to /rest/ping one byte short of complete: bodies of 2 MB as long as
# they are held, then 1 MB, 500 kB … 488 bytes, then 20 kB ones. Then they
# hold for `seconds`; one that is answered (refused or cut) is sent again
# after 0.2 s, and given up when that is refused. Meanwhile a signed-in
# 20 kB form post of ping is sent every 100 ms from 127.0.0.1. Prints how
# long the hosts took, the server's resident memory (idle, highest during
# the run, a second and a minute after), how the signed-in posts were
# answered and their median, 95th percentile and worst latency, and how the
# stalled bodies ended.
#
#   bench/stalled_bodies.sh [seconds, default 40] [hosts, default 24]
#
# Builds the release program like ./run does (or uses $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-40}"
hosts="${2:-24}"
source "$here/bench/load_common.sh"

mkdir -p "$work/music"
write_server_toml "$work/music"
start_tavro
sleep 1
idle="$(rss_mb "$tavro_pid")"

cat >"$work/stall.py" <<'EOF'
# Each host in turn takes as much of the body budget as it is let: bodies
# of the largest size that is still held, again and again, then smaller,
# each one byte short of complete. Then they hold; one that is answered
# (refused or cut) is sent again, and given up when that is refused.
import asyncio, collections, pathlib, sys, time
port, hosts, seconds, filled = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
sizes = [2_000_000 >> i for i in range(13)] + [20_000]
piece = b"a" * 65536
seen = collections.Counter()

async def send(host, size):
    """A connection holding a stalled body of `size`, or None when refused."""
    head = (f"POST /rest/ping HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {size + 1}\r\n\r\n").encode()
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(host, 0))
    except OSError:
        seen["connect failed"] += 1
        return None
    try:
        writer.write(head)
        sent = 0
        while sent < size and not reader.at_eof():
            n = min(len(piece), size - sent)
            writer.write(piece[:n])
            await writer.drain()
            sent += n
        # A refusal comes at once on loopback.
        line = await asyncio.wait_for(reader.readline(), 0.05)
        seen[line.decode(errors="replace").strip() or "closed"] += 1
    except asyncio.TimeoutError:
        return reader, writer
    except OSError:
        seen["reset"] += 1
    writer.close()
    return None

async def keep(end, host, size, conn):
    while conn is not None:
        reader, writer = conn
        try:
            line = await asyncio.wait_for(reader.readline(), max(0.01, end - time.monotonic()))
            seen[line.decode(errors="replace").strip() or "closed"] += 1
        except asyncio.TimeoutError:
            seen["held to the end"] += 1
            writer.close()
            return
        except OSError:
            seen["reset"] += 1
        writer.close()
        if time.monotonic() >= end:
            return
        await asyncio.sleep(0.2)
        conn = await send(host, size)

async def main():
    held = []
    for h in range(hosts):
        host = f"127.0.0.{2 + h}"
        for size in sizes:
            while (conn := await send(host, size)) is not None:
                held.append((host, size, conn))
    pathlib.Path(filled).write_text(f"{len(held)}\n")
    end = time.monotonic() + seconds
    await asyncio.gather(*(keep(end, host, size, conn) for host, size, conn in held))

asyncio.run(main())
for what, n in sorted(seen.items()):
    print(f"  {what}: {n}")
EOF

write_ping_script

python3 "$work/stall.py" "$tavro_port" "$hosts" "$seconds" "$work/filled" >"$work/stall.out" &
stall_pid=$!
start_peak_sampler
began=$SECONDS
while [ ! -f "$work/filled" ] && kill -0 "$stall_pid" 2>/dev/null; do sleep 0.1; done
fill_seconds=$((SECONDS - began))
read -r pings failed p50 p95 worst _ statuses < <(python3 "$work/ping.py" "$tavro_port" "$key" \
  "$((seconds - 2))" "$tavro_pid" 0.1 20000)
load_during="$(cut -d' ' -f1-3 /proc/loadavg)"
wait "$stall_pid"
peak="$(stop_peak_sampler | awk '{printf "%.1f", $1 / 1024}')"
sleep 1
after_0="$(rss_mb "$tavro_pid")"
sleep 59
after_60="$(rss_mb "$tavro_pid")"

echo "$hosts host(s) took their shares with stalled anonymous form posts in ${fill_seconds} s" \
  "($(cat "$work/filled" 2>/dev/null || echo 0) held), then held them ${seconds} s; $(nproc) logical processors"
echo "tavro serve resident memory"
printf '  at idle:                       %8s MB\n' "$idle"
printf '  highest during the run:        %8s MB\n' "$peak"
printf '  a second after:                %8s MB\n' "$after_0"
printf '  a minute after:                %8s MB\n' "$after_60"
echo "signed-in 20 kB form posts every 100 ms from another address ($pings answered, $failed failed):" \
  "${statuses//,/, }"
printf '  median %s ms, 95th percentile %s ms, worst %s ms\n' "$p50" "$p95" "$worst"
echo "how the stalled bodies ended"
cat "$work/stall.out"
echo "load average during the run (1, 5, 15 min): $load_during"
