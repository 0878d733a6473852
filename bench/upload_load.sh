#!/usr/bin/env bash
# Uploading on loopback: one song of about 200 MiB sent to `tavro serve`
# with `curl -T` (a PUT to /tavro/upload), against writing the same file to
# the same disk with `dd`, without and with a flush at the end (the server
# flushes every upload before placing it). Also the server's resident
# memory before and after, and its peak. Prints what it measured.
#
#   bench/upload_load.sh [runs, default 3]
#
# Builds the release program like ./run does (or uses $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-3}"
source "$here/bench/load_common.sh"

mkdir -p "$work/music" "$work/source"
sox -n -r 44100 -c 2 -b 16 "$work/source/long.wav" synth 1200 sine 440 vol 0.5
size="$(stat -c %s "$work/source/long.wav")"
write_server_toml "$work/music"
start_tavro
sleep 1  # the first scan of the empty library

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$tavro_pid/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$tavro_pid/status"; }
mib_s() { awk -v b="$size" -v s="$1" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
best() { sort -g | head -n1; }

# Read once so every run reads the source from the page cache.
cat "$work/source/long.wav" >/dev/null
rss_before="$(rss_kib)"
upload_times=()
for i in $(seq 1 "$runs"); do
  out="$(curl -sS -o "$work/answer" -w '%{http_code} %{time_total}' -T "$work/source/long.wav" \
    "http://127.0.0.1:$tavro_port/tavro/upload?apiKey=$key&path=Bench/Run%20$i/long.wav")"
  if [ "${out%% *}" != 200 ]; then
    echo "upload $i answered ${out%% *}: $(cat "$work/answer")" >&2
    exit 1
  fi
  upload_times+=("${out#* }")
done
rss_after="$(rss_kib)"
peak="$(hwm_kib)"

dd_time() {  # extra dd options -> seconds
  local start end
  start="$(date +%s.%N)"
  dd if="$work/source/long.wav" of="$work/music/dd.out" bs=1M status=none "$@"
  end="$(date +%s.%N)"
  rm -f "$work/music/dd.out"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
dd_plain=()
dd_flushed=()
for _ in $(seq 1 "$runs"); do
  dd_plain+=("$(dd_time)")
  dd_flushed+=("$(dd_time conv=fsync)")
done

up="$(printf '%s\n' "${upload_times[@]}" | best)"
plain="$(printf '%s\n' "${dd_plain[@]}" | best)"
flushed="$(printf '%s\n' "${dd_flushed[@]}" | best)"
echo "file: $size bytes, best of $runs runs, on $(df --output=source "$work" | tail -n1)"
echo "upload (curl -T to tavro serve): $(mib_s "$up") MiB/s ($up s)"
echo "dd bs=1M:                        $(mib_s "$plain") MiB/s ($plain s)"
echo "dd bs=1M conv=fsync:             $(mib_s "$flushed") MiB/s ($flushed s)"
awk -v u="$up" -v p="$plain" -v f="$flushed" \
  'BEGIN { printf "upload rate / dd rate: %.0f%% (plain), %.0f%% (with flush)\n", 100 * p / u, 100 * f / u }'
echo "server resident memory: $((rss_before / 1024)) MiB before, $((rss_after / 1024)) MiB after" \
  "(growth $(((rss_after - rss_before) / 1024)) MiB), peak $((peak / 1024)) MiB"
