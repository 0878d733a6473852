#!/bin/sh
# The window's long lists (bench_window_panes) over the 100,000-track library
# of bench_library_queries (kept with TAVRO_BENCH_KEEP, or
# TAVRO_BENCH_DB=<library.db>) and a folder of 20,000 empty files, under Xvfb
# with the dummy sound driver. Builds into TAVRO_BENCH_BUILD (default
# build/bench).
set -eu
targets=bench_window_panes
. bench/window_common.sh
mkdir -p "$work/music/folder"
(cd "$work/music/folder" && seq -f '%05g - Title of the song.flac' 0 19999 | xargs -d '\n' touch)
window_env "$build/bench/bench_window_panes" "$work/music/folder"
