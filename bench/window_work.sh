#!/bin/sh
# The window's frames while long work runs for it (bench_window_panes
# --work): a folder of 10,000 hard links of one small tagged FLAC
# (TAVRO_BENCH_FILES=<n> for another number) dropped on the window, queued
# with "+ Queue all" and played with Shift+Enter, under Xvfb with the dummy
# sound driver; the library is TAVRO_BENCH_DB=<library.db> when given, else a
# new empty one. Builds into TAVRO_BENCH_BUILD (default build/bench).
set -eu
build="${TAVRO_BENCH_BUILD:-build/bench}"
files="${TAVRO_BENCH_FILES:-10000}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_window_panes >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/tavro" "$work/config" "$work/cache" "$work/state" "$work/music/dropped"
if [ -n "${TAVRO_BENCH_DB:-}" ]; then
  sqlite3 "file:$TAVRO_BENCH_DB?mode=ro" ".backup '$work/data/tavro/library.db'"
fi
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=1" -c:a flac \
  -metadata title="A song" -metadata artist="An artist" -metadata album="An album" "$work/one.flac"
python3 -c 'import os, sys
for i in range(int(sys.argv[2])): os.link(sys.argv[1], os.path.join(sys.argv[3], "%05d - A song.flac" % i))' \
  "$work/one.flac" "$files" "$work/music/dropped"
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  XDG_STATE_HOME="$work/state" SDL_AUDIODRIVER=dummy \
  xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/bench_window_panes" --work "$work/music/dropped"
