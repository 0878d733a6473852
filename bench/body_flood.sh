#!/usr/bin/env bash
# Hostile request bodies on loopback: `tavro serve` (release build) held by
# 1,000 connections that each send a 2 MB form post to /rest/ping without
# signing in, keep it one byte short of complete and come back at once when
# refused, while a signed-in ping is asked every 20 ms on a connection of its
# own. Prints the server's resident memory (highest while the floods last,
# after each flood, and a minute after the last ended), the ping's median,
# 95th percentile and worst latency during the floods, how the flood's
# requests were answered, and the load average.
#
#   bench/body_flood.sh [seconds of flood, default 30] [connections, default 1000]
#                       [floods, default 1] [hosts, default 1]
#
# With several floods, each follows the last after 2 s. The flood's
# connections come from `hosts` loopback addresses (127.0.1.1, 127.0.1.2 …)
# in turn, so the limits per host do not hide what many hosts cost; the
# ping comes from 127.0.0.1.
#
# Builds the release program like ./run does (or uses $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
connections="${2:-1000}"
floods="${3:-1}"
hosts="${4:-1}"
source "$here/bench/load_common.sh"

mkdir -p "$work/music"
write_server_toml "$work/music"
start_tavro
sleep 1
idle="$(rss_mb "$tavro_pid")"

cat >"$work/flood.py" <<'EOF'
# The flood: every connection sends a head and all but the last byte of its
# body, then holds; a refused or closed one reconnects after 0.2 s.
import asyncio, collections, sys, time
port, count, seconds, hosts = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
size = 2_000_000
head = (f"POST /rest/ping HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        f"Content-Length: {size}\r\n\r\n").encode()
piece = b"a" * 65536
seen = collections.Counter()

async def one(end, host):
    while time.monotonic() < end:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(host, 0))
        except OSError:
            seen["connect failed"] += 1
            await asyncio.sleep(0.2)
            continue
        try:
            writer.write(head)
            sent = 0
            while sent < size - 1 and not reader.at_eof():
                n = min(len(piece), size - 1 - sent)
                writer.write(piece[:n])
                await writer.drain()
                sent += n
            seen["held"] += 1
            # Held until the server answers or the flood ends.
            line = await asyncio.wait_for(reader.readline(), max(0.1, end - time.monotonic()))
            seen[line.decode(errors="replace").strip() or "closed"] += 1
        except asyncio.TimeoutError:
            pass
        except OSError:
            seen["reset"] += 1
        finally:
            writer.close()
        await asyncio.sleep(0.2)

async def main():
    end = time.monotonic() + seconds
    await asyncio.gather(*(one(end, f"127.0.1.{1 + i % hosts}") for i in range(count)))

asyncio.run(main())
for what, n in sorted(seen.items()):
    print(f"  {what}: {n}")
EOF

write_ping_script

# The floods in a row; the ping begins once the first is under way and ends
# with the last.
(
  for i in $(seq 1 "$floods"); do
    python3 "$work/flood.py" "$tavro_port" "$connections" "$seconds" "$hosts" >"$work/flood.$i.out"
    echo "$(rss_mb "$tavro_pid")" >"$work/after.$i"
    if [ "$i" -lt "$floods" ]; then sleep 2; fi
  done
) &
flood_pid=$!
sleep 2
read -r pings failed p50 p95 worst peak _ < <(python3 "$work/ping.py" "$tavro_port" "$key" \
  "$((floods * (seconds + 2) - 5))" "$tavro_pid")
load_during="$(cut -d' ' -f1-3 /proc/loadavg)"
wait "$flood_pid"
sleep 1
after_0="$(rss_mb "$tavro_pid")"
sleep 59
after_60="$(rss_mb "$tavro_pid")"
ping_after="$(curl -s "http://127.0.0.1:$tavro_port/rest/ping?apiKey=$key&f=json" | grep -c '"ok"' || true)"

echo "$floods flood(s) of $connections connections from $hosts host(s) sending 2 MB form posts without signing in," \
  "${seconds} s each, $(nproc) logical processors"
echo "tavro serve resident memory"
printf '  at idle:                       %8s MB\n' "$idle"
printf '  highest during the floods:     %8s MB\n' "$peak"
for i in $(seq 1 "$floods"); do
  printf '  right after flood %-3s          %8s MB\n' "$i:" "$(cat "$work/after.$i")"
done
printf '  a second after the last:       %8s MB\n' "$after_0"
printf '  a minute after the last:       %8s MB\n' "$after_60"
echo "signed-in ping every 20 ms during the floods ($pings answered, $failed failed)"
printf '  median %s ms, 95th percentile %s ms, worst %s ms\n' "$p50" "$p95" "$worst"
echo "ping after the flood: $([ "$ping_after" = 1 ] && echo ok || echo FAILED)"
echo "how the floods' requests ended"
cat "$work"/flood.*.out | awk -F': ' '{n[$1] += $2} END {for (k in n) printf "%s: %d\n", k, n[k]}' | sort
echo "load average during the flood (1, 5, 15 min): $load_during"
