# What the window benchmark scripts share: the release build of the targets
# named in $targets (with bench_library_queries) in $build
# (TAVRO_BENCH_BUILD, default build/bench), a work folder in $work removed on
# exit, with the XDG folders under it and the 100,000-track library of
# bench_library_queries as $work/data/tavro/library.db (its kept one made
# afresh, or a copy of TAVRO_BENCH_DB), and window_env, which runs a command
# with the work folder's HOME and XDG folders, the dummy sound driver and
# Xvfb. Sourced (sh) from the project root.
build="${TAVRO_BENCH_BUILD:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target $targets bench_library_queries >/dev/null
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

window_env() {
  HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    XDG_STATE_HOME="$work/state" SDL_AUDIODRIVER=dummy \
    xvfb-run -a -s "-screen 0 1280x800x24" "$@"
}
