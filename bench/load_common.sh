# What the load scripts share: set-up, wrk and nginx-light (for these
# scripts only), the release program in $bin, a work folder in $work that is
# removed on exit with the servers started (their pids in $tavro_pid and
# $nginx_pid), free_port, rss_mb, write_server_toml, start_tavro,
# start_nginx, wait_for_song and write_ping_script.
# Sourced with $here set to the project root.
"$here/scripts/setup"
# The load client and the server compared with are for this script only.
for p in wrk nginx-light; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  fi
done

bin="${TAVRO_BIN:-}"
if [ -z "$bin" ]; then
  build="$here/build/release"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" --target tavro >/dev/null
  bin="$build/bin/tavro"
fi

work="$(mktemp -d)"
tavro_pid=""
nginx_pid=""
cleanup() {
  [ -n "$tavro_pid" ] && kill "$tavro_pid" 2>/dev/null && wait "$tavro_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# nginx's workers drop to another user, who must reach the files.
chmod 755 "$work"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The resident memory of process $1 in MB, one decimal.
rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# The server's highest resident memory, sampled every 50 ms from
# start_peak_sampler; stop_peak_sampler ends the sampling and prints it in kB
# (0 when none was sampled).
start_peak_sampler() {
  ( peak=0; while kill -0 "$tavro_pid" 2>/dev/null; do
      now="$(awk '/^VmRSS:/ {print $2}' "/proc/$tavro_pid/status" 2>/dev/null || echo 0)"
      [ "${now:-0}" -gt "$peak" ] && peak="$now" && echo "$peak" >"$work/peak"
      sleep 0.05
    done ) &
  sampler=$!
}
stop_peak_sampler() {
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  cat "$work/peak" 2>/dev/null || echo 0
}

# server.toml for a throw-away server on a free port; with a music folder,
# the user "bench" owns it as library "music" and $key is a device key of
# that user.
write_server_toml() {
  cat >"$work/server.toml" <<EOF
[server]
listen = "127.0.0.1:0"
data_dir = "data"

[backup]
every_hours = 0
EOF
  [ -z "${1:-}" ] && return
  cat >>"$work/server.toml" <<EOF

[[users]]
name = "bench"
admin = true

[[libraries]]
id = "music"
path = "$1"
owner = "bench"
EOF
  key="$("$bin" user key add bench "Bench" --config "$work/server.toml" | grep -o 'tk_[0-9a-f]*' | head -n1)"
}

# Starts `tavro serve` on $work/server.toml (logging to $work/serve.log) and
# sets $tavro_pid and $tavro_port once it listens; exits when it does not.
start_tavro() {
  "$bin" serve --config "$work/server.toml" 2>"$work/serve.log" &
  tavro_pid=$!
  for _ in $(seq 1 100); do
    grep -q 'listening on http://' "$work/serve.log" 2>/dev/null && break
    sleep 0.1
  done
  tavro_port="$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/serve.log" | head -n1)"
  if [ -z "$tavro_port" ]; then
    cat "$work/serve.log" >&2
    exit 1
  fi
}

# Starts nginx serving the folder $1 on $nginx_port, with the http-level
# directives $2 (how it logs and sends); sets $nginx_pid.
start_nginx() {
  nginx_port="$(free_port)"
  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  $2
  client_body_temp_path $work/nginx/body;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $1;
  }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  sleep 1
}

# Waits until the song of id 1 streams from the started server (the indexer
# scans at start); exits when it does not within 30 s.
wait_for_song() {
  local code=""
  for _ in $(seq 1 300); do
    code="$(curl -s -o /dev/null -w '%{http_code}' -H 'Range: bytes=0-0' "http://127.0.0.1:$tavro_port/rest/stream?apiKey=$key&id=1")"
    [ "$code" = 206 ] && return
    sleep 0.1
  done
  echo "the song was not indexed (stream answered $code)" >&2
  cat "$work/serve.log" >&2
  exit 1
}

# Writes $work/ping.py: a signed-in ping asked every `interval` seconds on a
# kept-alive connection from 127.0.0.1, as a GET or, with `form bytes`, as a
# form post of that size. Run as
#   python3 "$work/ping.py" PORT KEY SECONDS PID [interval, 0.02] [form bytes, 0]
# it prints "answered failed median p95 worst peak statuses": latencies in
# ms, the highest resident memory of process PID seen in MB, and how the
# pings were answered ("200 ok=N,503=N").
write_ping_script() {
  cat >"$work/ping.py" <<'EOF'
import collections, http.client, sys, time
port, key, seconds, pid = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
interval = float(sys.argv[5]) if len(sys.argv) > 5 else 0.02
form = int(sys.argv[6]) if len(sys.argv) > 6 else 0
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
body = f"apiKey={key}&f=json&pad=".encode()
body += b"p" * max(0, form - len(body))
statuses, times, peak, failed = collections.Counter(), [], 0.0, 0
conn = None
end = time.monotonic() + seconds
while time.monotonic() < end:
    started = time.monotonic()
    try:
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        if form:
            conn.request("POST", "/rest/ping", body, {"Content-Type": "application/x-www-form-urlencoded"})
        else:
            conn.request("GET", f"/rest/ping?apiKey={key}&f=json")
        answer = conn.getresponse()
        text = answer.read()
        ok = answer.status == 200 and b'"ok"' in text
        failed += not ok
        statuses["200 ok" if ok else str(answer.status)] += 1
        times.append((time.monotonic() - started) * 1000)
        if answer.getheader("Connection", "").lower() == "close":
            conn.close()
            conn = None
    except OSError as e:
        failed += 1
        statuses[type(e).__name__] += 1
        conn = None
    peak = max(peak, rss())
    time.sleep(max(0, interval - (time.monotonic() - started)))
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else float("nan")
print(f"{len(times)} {failed} {pick(0.5):.1f} {pick(0.95):.1f} {times[-1] if times else float('nan'):.1f} {peak:.1f} "
      + ",".join(f"{k}={v}".replace(" ", "_") for k, v in sorted(statuses.items())))
EOF
}
