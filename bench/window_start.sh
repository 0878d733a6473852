#!/bin/sh
# The window's start on a library of 100,000 tracks (bench_library_queries's
# generated one, kept with TAVRO_BENCH_KEEP, or TAVRO_BENCH_DB=<library.db>),
# with a 60 s song given on the command line, under Xvfb with the dummy
# sound driver and a D-Bus session bus of its own, as a desktop has (without
# one, SDL's video start forks dbus-launch looking for it). Builds into
# TAVRO_BENCH_BUILD (default build/bench).
set -eu
targets=bench_window_start
. bench/window_common.sh
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=60 "$work/song.flac"
# The moment of the exec, to the microsecond (the kernel's start time of a
# process is in 10 ms ticks).
cat >"$work/exec_at.py" <<'PY'
import os, sys, time
os.environ["TAVRO_BENCH_EXEC_AT"] = str(time.clock_gettime_ns(time.CLOCK_BOOTTIME))
os.execv(sys.argv[1], sys.argv[1:])
PY
# A second start reads the database from the page cache, as a user's does.
for run in cold warm; do
  echo "== $run"
  window_env ${TAVRO_BENCH_WRAP:-} dbus-run-session -- python3 "$work/exec_at.py" "$build/bench/bench_window_start" "$work/song.flac"
done
