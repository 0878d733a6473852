#!/bin/sh
# The window's start on a library of 100,000 tracks (bench_library_queries's
# generated one, kept with TAVRO_BENCH_KEEP, or TAVRO_BENCH_DB=<library.db>),
# with a 60 s song given on the command line, under Xvfb with the dummy
# sound driver. Builds into TAVRO_BENCH_BUILD (default build/bench).
set -eu
targets=bench_window_start
. bench/window_common.sh
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=60 "$work/song.flac"
# A second start reads the database from the page cache, as a user's does.
for run in cold warm; do
  echo "== $run"
  window_env "$build/bench/bench_window_start" "$work/song.flac"
done
