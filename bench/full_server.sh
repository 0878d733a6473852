#!/usr/bin/env bash
# A server whose connections are taken: `tavro serve` (release build) on
# loopback, with a signed-in `ping` asked every 100 ms from 127.0.0.100 on a
# new connection meanwhile. Two parts, each on a fresh server:
#
# - fields: 300 requests from 127.0.0.2 whose one header field value, field
#   name or chunked trailer value is 65,534 bytes, then `/health` from that
#   address; then 16 addresses (127.0.0.3 …) sending 256 of them each.
#   Prints how they were answered, how `/health` and the pings after were.
# - full: 17 addresses (127.0.0.2 …) holding 256 connections each, in turn
#   idle kept-alive ones (one anonymous `ping` answered, then nothing),
#   trickled heads (one byte of a request every 4 s, reopened when closed)
#   and silent ones (no byte, reopened when closed). Prints how many the
#   flood held and how often it was refused, and how the pings were
#   answered.
#
# For each: the pings answered 200 and refused, the latency of those
# answered (median, 95th percentile, worst), the server's resident memory
# at its highest meanwhile, and a minute after each part.
#
#   bench/full_server.sh [seconds of pings per flood, default 20]
#
# Builds the release program like ./run does (or uses $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
source "$here/bench/load_common.sh"

mkdir -p "$work/music"
write_server_toml "$work/music"

cat >"$work/full.py" <<'EOF'
import asyncio, collections, multiprocessing, resource, statistics, sys, time
part, port, key, pid, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
long_value = "v" * 65534

def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

async def ping_once(source):
    """A signed-in ping on a new connection: its status and milliseconds."""
    started = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 5)
        writer.write(f"GET /rest/ping?apiKey={key}&f=json HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        answer = await asyncio.wait_for(reader.read(), 5)
        writer.close()
    except (OSError, asyncio.TimeoutError):
        return "no answer", None
    status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else "closed"
    if status == "200" and b'"ok"' not in answer:
        status = "200 without ok"
    return status, (time.monotonic() - started) * 1000

class Watch:
    """A ping every 100 ms from 127.0.0.100, and the server's highest memory,
    in a process of its own so the flood's client does not delay it."""
    def __init__(self):
        ctx = multiprocessing.get_context("fork")
        self.stop = ctx.Event()
        self.results, child = ctx.Pipe()
        self.process = ctx.Process(target=Watch.main, args=(child, self.stop))
        self.process.start()
    @staticmethod
    def main(pipe, stop):
        times, other, highest = [], collections.Counter(), 0.0
        async def run():
            nonlocal highest
            while not stop.is_set():
                highest = max(highest, rss_mb())
                status, took = await ping_once("127.0.0.100")
                if status == "200":
                    times.append(took)
                else:
                    other[status] += 1
                await asyncio.sleep(0.1)
        asyncio.run(run())
        pipe.send((times, dict(other), highest))
    def report(self, label):
        self.stop.set()
        times, other, highest = self.results.recv()
        self.process.join()
        t = sorted(times)
        lat = (f"median {statistics.median(t):.1f} ms, 95th percentile {t[int(0.95 * (len(t) - 1))]:.1f} ms, "
               f"worst {t[-1]:.1f} ms") if t else "none answered"
        refused = ", ".join(f"{v} {k}" for k, v in sorted(other.items())) or "none"
        print(f"  {label}: pings answered 200: {len(t)} ({lat}); not: {refused}")
        print(f"  resident memory at its highest meanwhile: {highest:.1f} MB")

async def bad_request(source, form):
    request = {
        "value": f"GET /health HTTP/1.1\r\nHost: bench\r\nX-Long: {long_value}\r\n\r\n",
        "name": f"GET /health HTTP/1.1\r\nHost: bench\r\n{long_value}: 1\r\n\r\n",
        "trailer": ("POST /rest/ping HTTP/1.1\r\nHost: bench\r\nTransfer-Encoding: chunked\r\n\r\n"
                    f"0\r\nX-Long: {long_value}\r\n\r\n"),
    }[form]
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        writer.write(request.encode())
        answer = await asyncio.wait_for(reader.read(), 30)
        writer.close()
    except (OSError, asyncio.TimeoutError):
        return "connection failed"
    return answer.split(b"\r\n", 1)[0].decode() if answer else "closed without an answer"

async def fields():
    watch = Watch()
    seen = collections.Counter()
    started = time.monotonic()
    for i in range(300):
        seen[await bad_request("127.0.0.2", ("value", "name", "trailer")[i % 3])] += 1
    print(f"  300 from 127.0.0.2 in {time.monotonic() - started:.1f} s: "
          + ", ".join(f"{v} {k}" for k, v in seen.most_common()))
    await asyncio.sleep(0.5)
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=("127.0.0.2", 0))
    writer.write(b"GET /health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
    health = (await reader.read()).split(b"\r\n", 1)[0].decode() or "closed without an answer"
    print(f"  then from 127.0.0.2: /health {health}")
    seen.clear()
    started = time.monotonic()
    limit = asyncio.Semaphore(64)
    async def one(i):
        async with limit:
            seen[await bad_request(f"127.0.0.{3 + i % 16}", ("value", "name", "trailer")[i % 3])] += 1
    await asyncio.gather(*(one(i) for i in range(16 * 256)))
    print(f"  4,096 from 16 addresses in {time.monotonic() - started:.1f} s: "
          + ", ".join(f"{v} {k}" for k, v in seen.most_common()))
    await asyncio.sleep(0.5)
    after = collections.Counter([(await ping_once("127.0.0.101"))[0] for _ in range(5)])
    print("  then 5 signed-in pings from 127.0.0.101: " + ", ".join(f"{v} {k}" for k, v in after.items()))
    watch.report("meanwhile")

async def full(kind):
    held, refused, stop = [0], collections.Counter(), [False]
    request = b"GET /rest/ping HTTP/1.1\r\nHost: bench\r\n\r\n"
    async def conn(source):
        while not stop[0]:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
            except OSError:
                refused["connect failed"] += 1
                await asyncio.sleep(1)
                continue
            held[0] += 1
            try:
                if kind == "idle":
                    writer.write(request)
                    first = await reader.read(4096)
                    if first.startswith(b"HTTP/1.1 503"):
                        refused["503"] += 1
                    while not stop[0] and first:
                        # one ping every 74 s keeps it for ever
                        try:
                            if not await asyncio.wait_for(reader.read(4096), 74):
                                break
                        except asyncio.TimeoutError:
                            writer.write(request)
                elif kind == "trickle":
                    for b in request:
                        writer.write(bytes([b]))
                        try:
                            got = await asyncio.wait_for(reader.read(4096), 4)
                            if got.startswith(b"HTTP/1.1 503"):
                                refused["503"] += 1
                            break  # answered or closed: reconnect
                        except asyncio.TimeoutError:
                            pass
                        if stop[0]:
                            break
                else:
                    got = await reader.read(4096)
                    if got.startswith(b"HTTP/1.1 503"):
                        refused["503"] += 1
            except (OSError, asyncio.TimeoutError):
                pass
            finally:
                held[0] -= 1
                writer.close()
            # The idle flood does not come back within the run; the others
            # do at once.
            await asyncio.sleep(0.05 if kind != "idle" else 3600)
    tasks = [asyncio.create_task(conn(f"127.0.0.{2 + h}")) for h in range(17) for _ in range(256)]
    await asyncio.sleep(5)
    watch = Watch()
    await asyncio.sleep(seconds)
    print(f"  {kind}: flood connections open at the end: {held[0]}; refused: "
          + (", ".join(f"{v} {k}" for k, v in refused.items()) or "never"))
    watch.report("  pings from 127.0.0.100")
    stop[0] = True
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)

if part == "fields":
    asyncio.run(fields())
else:
    asyncio.run(full(part))
EOF

restart() {
  if [ -n "$tavro_pid" ]; then
    kill "$tavro_pid" 2>/dev/null || true
    wait "$tavro_pid" 2>/dev/null || true
  fi
  start_tavro
  sleep 1
}

echo "$(nproc) logical processors, $bin"
restart
echo "fields too long to store (idle: $(rss_mb "$tavro_pid") MB)"
python3 "$work/full.py" fields "$tavro_port" "$key" "$tavro_pid" "$seconds"
sleep 60
echo "  a minute after: $(rss_mb "$tavro_pid") MB"
echo "a full server, $seconds s of pings each"
for kind in idle trickle silent; do
  restart
  python3 "$work/full.py" "$kind" "$tavro_port" "$key" "$tavro_pid" "$seconds"
done
sleep 60
echo "  a minute after the last: $(rss_mb "$tavro_pid") MB"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
