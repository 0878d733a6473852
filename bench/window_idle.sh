#!/bin/sh
# The built program's window at rest, under Xvfb with the dummy sound driver:
# the wake-ups of an idle window paused on a song (by thread, over 10 s) and
# the median time of ten closes. TAVRO_BENCH_PROGRAM measures another build's
# program (an earlier commit's, say) with this one's measuring program.
# Builds into TAVRO_BENCH_BUILD (default build/bench).
set -eu
build="${TAVRO_BENCH_BUILD:-build/bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target tavro bench_window_idle >/dev/null
program="${TAVRO_BENCH_PROGRAM:-$build/bin/tavro}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config/tavro" "$work/data" "$work/cache" "$work/state/tavro"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=600 "$work/song.flac"
# Paused at 0:10 of the song: the session's current entry is loaded, not played.
# (Also where earlier builds read it, for TAVRO_BENCH_PROGRAM.)
for folder in state config; do
  cat >"$work/$folder/tavro/state.toml" <<TOML
queue = ["$work/song.flac"]
current = 0
position_secs = 10.0
TOML
done
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  XDG_STATE_HOME="$work/state" SDL_AUDIODRIVER=dummy \
  xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/bench_window_idle" "$program" 10 10
