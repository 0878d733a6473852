#!/usr/bin/env bash
# `tavro serve`'s resident memory at idle after its first loudness pass: a
# library of N hard links of one short tagged FLAC (in folders of 100) is
# indexed, every track is decoded once for its loudness and sound, then the
# levels thread goes idle. Prints the resident memory then, anonymous and
# file-backed apart, beside the memory right after the first index, and how
# long the pass took.
#
#   bench/levels_idle.sh [tracks, default 10000]
#
# Uses the release program like ./run does (or $TAVRO_BIN).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tracks="${1:-10000}"
source "$here/bench/load_common.sh"

music="$work/music"
mkdir -p "$music"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -ac 2 -ar 44100 \
  -metadata artist="Bench Artist" -metadata album="Bench Album" -metadata title="Tone" "$work/tone.flac"
python3 - "$work" "$tracks" <<'EOF'
import os, shutil, sys
work, tracks = sys.argv[1], int(sys.argv[2])
for i in range(tracks):
    folder = f"{work}/music/{i // 100}"
    if i % 100 == 0:
        os.makedirs(folder)
    # A file may have 65,000 links on ext4: a copy for each 50,000.
    source = f"{work}/tone-{i // 50000}.flac"
    if not os.path.exists(source):
        shutil.copyfile(f"{work}/tone.flac", source)
    os.link(source, f"{folder}/{i}.flac")
EOF

# Resident memory of the server: all, anonymous and the rest (file-backed).
memory() {
  awk '/^Rss:/ { rss = $2 } /^Anonymous:/ { anon = $2 }
    END { printf "%.0f MB (anonymous %.0f, file-backed %.0f)", rss / 1024, anon / 1024, (rss - anon) / 1024 }' \
    "/proc/$tavro_pid/smaps_rollup"
}
# Waits (bounded, so a stuck server fails the run) for a line of the log;
# a failed scan or pass ends the run.
wait_for_log() {  # text seconds
  for _ in $(seq 1 $(($2 * 10))); do
    grep -qF "$1" "$work/serve.log" && return 0
    grep -qE 'index: scan failed|levels: (saving|reading)' "$work/serve.log" && break
    sleep 0.1
  done
  echo "no \"$1\" in the server's log within $2 s" >&2
  tail -n 20 "$work/serve.log" >&2
  exit 1
}

write_server_toml "$music"
start_tavro
wait_for_log "index: scan done" 3600
indexed="$(memory)"
wait_for_log "levels: measuring loudness" 3600
started="$(date +%s)"
wait_for_log "levels: all tracks done" 7200
took=$(($(date +%s) - started))
# The thread gives back what it can as it goes idle; nothing else runs.
sleep 3
echo "resident memory of serve over $tracks tracks, right after the first index: $indexed; at idle after the first loudness pass: $(memory); the pass took $took s"
