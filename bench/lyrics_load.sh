#!/usr/bin/env bash
# Hostile lyrics over loopback against `tavro serve` (release build): a FLAC
# whose LYRICS tag is "[0:00]" 2,000 times and 250 kB of text, an ".lrc" of
# 512 KiB that is one line of 43,690 time tags and text, a FLAC with a 4 MiB
# lyrics tag of "<", one with a 4 MiB tag of lines ended by a lone CR, and
# ".lrc" files of 512 KiB of the same. Prints, for each, the time
# getLyricsBySongId took and the answer's size; the server's resident memory
# (idle, and highest over the run); and the latency of `ping` asked every
# 20 ms while four requests for the 4 MiB tags run at once (median, worst).
#
#   bench/lyrics_load.sh [rounds of the four at once, default 5]
#
# Builds the release program like ./run does (or uses $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds="${1:-5}"
source "$here/bench/load_common.sh"

music="$work/music"
mkdir -p "$music"
python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
def meta(name, title, lyrics=None):
    with open(f"{work}/{name}.meta", "w", newline="") as f:
        f.write(f";FFMETADATA1\ntitle={title}\nartist=Bench\n")
        if lyrics is not None:
            f.write("LYRICS=" + lyrics + "\n")
meta("many", "Many Times", "[0:00]" * 2000 + "w" * 250_000)
meta("angles", "Angle Tag", "[00:01.00]" + "<" * (4 << 20))
meta("returns", "Return Tag", "[00:01.00]a\r" * ((4 << 20) // 12))
for name, title in [("full", "Full Lrc"), ("lrc_angles", "Angle Lrc"), ("lrc_returns", "Return Lrc")]:
    meta(name, title)
with open(f"{work}/music/full.lrc", "w", newline="") as f:
    f.write("[0:00]" * 43_690 + "w" * (512 * 1024 - 6 * 43_690))
with open(f"{work}/music/lrc_angles.lrc", "w", newline="") as f:
    f.write("[00:01.00]" + "<" * (512 * 1024 - 10))
with open(f"{work}/music/lrc_returns.lrc", "w", newline="") as f:
    f.write("[00:01.00]a\r" * (512 * 1024 // 12))
EOF
for name in many angles returns full lrc_angles lrc_returns; do
  ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.5 -f ffmetadata -i "$work/$name.meta" \
    -map 0 -map_metadata 1 "$music/$name.flac"
done

write_server_toml "$music"
start_tavro
wait_for_song
idle="$(rss_mb "$tavro_pid")"
start_peak_sampler

api="http://127.0.0.1:$tavro_port/rest"
id_of() {
  curl -s "$api/search3?apiKey=$key&f=json&query=$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1]))' "$1")" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["subsonic-response"]["searchResult3"]["song"][0]["id"])'
}
echo "resident after the scan: $(rss_mb "$tavro_pid") MB"
printf '%-12s %10s %12s %11s\n' "lyrics" "seconds" "answer bytes" "resident"
for title in "Many Times" "Full Lrc" "Angle Tag" "Return Tag" "Angle Lrc" "Return Lrc"; do
  id="$(id_of "$title")"
  curl -s -o "$work/answer" -w '%{time_total}\n' "$api/getLyricsBySongId?apiKey=$key&f=json&id=$id" >"$work/took"
  printf '%-12s %10s %12s %8s MB\n' "$title" "$(cat "$work/took")" "$(stat -c %s "$work/answer")" "$(rss_mb "$tavro_pid")"
done

# Four requests for the 4 MiB tags at once, round after round, while ping
# is asked every 20 ms on its own connection.
angle="$(id_of "Angle Tag")"
ret="$(id_of "Return Tag")"
python3 - "$tavro_port" "$key" "$angle" "$ret" "$rounds" <<'EOF'
import http.client, statistics, sys, threading, time
port, key, angle, ret, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
done = threading.Event()
def rounds_of_four():
    for _ in range(rounds):
        ts = [threading.Thread(target=heavy_once, args=(s,)) for s in (angle, ret, angle, ret)]
        for t in ts: t.start()
        for t in ts: t.join()
    done.set()
def heavy_once(song):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    c.request("GET", f"/rest/getLyricsBySongId?apiKey={key}&f=json&id={song}")
    c.getresponse().read()
runner = threading.Thread(target=rounds_of_four)
start = time.monotonic()
runner.start()
ping = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
waits = []
while not done.is_set():
    t = time.monotonic()
    ping.request("GET", f"/rest/ping?apiKey={key}&f=json")
    ping.getresponse().read()
    waits.append((time.monotonic() - t) * 1000)
    time.sleep(0.02)
runner.join()
print(f"{rounds} rounds of four 4 MiB-tag requests at once in {time.monotonic() - start:.2f} s; "
      f"ping beside them: median {statistics.median(waits):.1f} ms, worst {max(waits):.1f} ms over {len(waits)} pings")
EOF
peak_kb="$(stop_peak_sampler)"
echo "resident memory: ${idle} MB idle, $(awk -v k="$peak_kb" 'BEGIN {printf "%.1f", k / 1024}') MB highest during the run"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
