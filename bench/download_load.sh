#!/usr/bin/env bash
# Song downloads on loopback: `tavro serve` sends one 200 MiB song, fetched
# five times by the remote client into a song cache folder and five times by
# `curl` to the same disk (bench_remote_download); prints both rates, their
# ratio and the client's resident memory growth.
#
#   bench/download_load.sh
#
# Builds the release program like ./run does (or uses $TAVRO_BIN), and the
# benchmark program in build/bench.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/bench/load_common.sh"

bench_build="$here/build/bench"
if [ ! -f "$bench_build/build.ninja" ]; then
  cmake -S "$here" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=ON >/dev/null
fi
cmake --build "$bench_build" --target bench_remote_download >/dev/null

# One song of 20 minutes of CD audio (about 200 MiB), the only file of its library.
mkdir -p "$work/music"
sox -n -r 44100 -c 2 -b 16 "$work/music/long.wav" synth 1200 sine 440 vol 0.5
size="$(stat -c %s "$work/music/long.wav")"

write_server_toml "$work/music"
start_tavro
url="http://127.0.0.1:$tavro_port"
wait_for_song

mkdir -p "$work/scratch"
echo "download of one $((size / 1048576)) MiB song from tavro serve on 127.0.0.1, $(nproc) logical processors"
TAVRO_BENCH_URL="$url" TAVRO_BENCH_KEY="$key" TAVRO_BENCH_SONG=1 TAVRO_BENCH_SIZE="$size" \
  TAVRO_BENCH_DIR="$work/scratch" "$bench_build/bench/bench_remote_download"
