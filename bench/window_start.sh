#!/bin/sh
# The window's start on a library of 100,000 tracks (bench_library_queries's
# generated one, kept with TAVRO_BENCH_KEEP, or TAVRO_BENCH_DB=<library.db>),
# with a 60 s song given on the command line, under Xvfb with the dummy
# sound driver. Builds into TAVRO_BENCH_BUILD (default build/bench).
set -eu
build="${TAVRO_BENCH_BUILD:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target bench_window_start bench_library_queries >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/tavro" "$work/config" "$work/cache" "$work/state"
if [ -n "${TAVRO_BENCH_DB:-}" ]; then
  sqlite3 "$TAVRO_BENCH_DB" ".backup '$work/data/tavro/library.db'"
else
  kept="$(cd "$work" && TAVRO_BENCH_KEEP=1 "$OLDPWD/$build/bench/bench_library_queries" \
    --benchmark_filter='^BM_TrackById/' --benchmark_min_time=0.01 2>&1 >/dev/null | sed -n 's/^kept \(.*\)$/\1/p')"
  [ -f "$kept" ] || { echo "bench_library_queries kept no database" >&2; exit 1; }
  mv "$kept" "$work/data/tavro/library.db"
  rm -rf "$(dirname "$kept")"
fi
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=60 "$work/song.flac"
# A second start reads the database from the page cache, as a user's does.
for run in cold warm; do
  echo "== $run"
  HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    XDG_STATE_HOME="$work/state" SDL_AUDIODRIVER=dummy \
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/bench_window_start" "$work/song.flac"
done
