#!/bin/sh
# The window's long lists (bench_window_panes) over the 100,000-track library
# of bench_library_queries (kept with TAVRO_BENCH_KEEP, or
# TAVRO_BENCH_DB=<library.db>) and a folder of 20,000 empty files, under Xvfb
# with the dummy sound driver. Builds into TAVRO_BENCH_BUILD (default
# build/bench).
set -eu
build="${TAVRO_BENCH_BUILD:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_window_panes bench_library_queries >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/tavro" "$work/config" "$work/cache" "$work/state" "$work/music/folder"
if [ -n "${TAVRO_BENCH_DB:-}" ]; then
  sqlite3 "$TAVRO_BENCH_DB" ".backup '$work/data/tavro/library.db'"
else
  kept="$(cd "$work" && TAVRO_BENCH_KEEP=1 "$OLDPWD/$build/bench/bench_library_queries" \
    --benchmark_filter='^BM_TrackById/' --benchmark_min_time=0.01 2>&1 >/dev/null | sed -n 's/^kept \(.*\)$/\1/p')"
  [ -f "$kept" ] || { echo "bench_library_queries kept no database" >&2; exit 1; }
  mv "$kept" "$work/data/tavro/library.db"
  rm -rf "$(dirname "$kept")"
fi
(cd "$work/music/folder" && seq -f '%05g - Title of the song.flac' 0 19999 | xargs -d '\n' touch)
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  XDG_STATE_HOME="$work/state" SDL_AUDIODRIVER=dummy \
  xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/bench_window_panes" "$work/music/folder"
