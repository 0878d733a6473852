#!/usr/bin/env bash
# How the costs grow with the library: every figure of the scale table for
# libraries of 10,000 and 100,000 tracks, measured in one run, beside the
# targets at 100,000:
#   - `serve` resident memory at idle after its first index and after load
#     (bench/api_load.sh), and at idle after its first loudness pass over as
#     many real files (bench/levels_idle.sh; at 100,000 the pass takes some
#     15 minutes here),
#   - the unchanged re-scan and the first scan's files per second
#     (bench_scan),
#   - the first browsing list or search after a track row changed (the
#     slowest median of bench_library_queries' BM_Cold_*),
#   - getAlbum at random, getRandomSongs and getAlbumList2 by name and at
#     random over 8 connections (bench/api_load.sh).
#
#   bench/scale.sh [seconds per load run, default 5]
#
# Builds the benchmarks and the program in $TAVRO_BENCH_BUILD (default
# build/bench, Release). The sizes can be changed with TAVRO_SCALE_SIZES
# (default "10000 100000").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-5}"
build="${TAVRO_BENCH_BUILD:-$here/build/bench}"
sizes="${TAVRO_SCALE_SIZES:-10000 100000}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=ON >/dev/null
fi
cmake --build "$build" --target tavro bench_scan bench_library_queries >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

declare -A figure
for n in $sizes; do
  echo "--- $n tracks (load:$(uptime | sed 's/.*load average//'))" >&2
  TAVRO_BENCH_FILES="$n" "$build/bench/bench_scan" >"$work/scan.txt" 2>"$work/scan.err"
  figure[first,$n]="$(sed -n 's/^first scan (best): \([0-9]*\) files\/s.*/\1/p' "$work/scan.txt")"
  figure[rescan,$n]="$(sed -n 's/^unchanged re-scan of [0-9]* files (best): \([0-9.]*\) s.*/\1/p' "$work/scan.txt")"

  # The library of the query benchmarks is kept for the load run.
  (cd "$work" && TAVRO_BENCH_TRACKS="$n" TAVRO_BENCH_KEEP=1 "$build/bench/bench_library_queries" \
    --benchmark_filter='^BM_Cold_' >"$work/queries.txt" 2>"$work/queries.err")
  kept="$(sed -n 's/^kept \(.*\)$/\1/p' "$work/queries.err")"
  figure[cold,$n]="$(awk '/^BM_Cold_.*_median/ {
      v = $2; if ($3 == "us") v /= 1000; if ($3 == "s") v *= 1000
      if (v > worst) { worst = v; name = $1 } }
    END { sub(/\/repeats.*/, "", name); sub(/^BM_Cold_/, "", name); printf "%.1f ms (%s)", worst, name }' "$work/queries.txt")"

  TAVRO_BIN="$build/bin/tavro" TAVRO_BENCH_DB="$kept" "$here/bench/api_load.sh" "$seconds" >"$work/api.txt" 2>"$work/api.err"
  rm -rf "$(dirname "$kept")"
  pick() {  # label -> "rps median p95"
    grep -F "  $1" "$work/api.txt" | head -n1 |
      sed -n 's/.* \([0-9]*\) requests\/s *median *\([0-9.]*\) ms *95th *\([0-9.]*\) ms.*/\1 \2 \3/p'
  }
  figure[memory,$n]="$(sed -n 's/.*idle after the first index: \(.*\); at idle after the load: \(.*\) (target.*/\1 \/ after load \2/p' "$work/api.txt")"
  read -r _ p50 p95 <<<"$(pick "getAlbum,")"
  figure[album,$n]="$p50 / $p95 ms"
  read -r rps _ _ <<<"$(pick "getRandomSongs")"
  figure[songs,$n]="$rps requests/s"
  read -r by_name _ _ <<<"$(pick "getAlbumList2 alphabeticalByName")"
  read -r random _ _ <<<"$(pick "getAlbumList2 random")"
  read -r newest _ _ <<<"$(pick "getAlbumList2 newest")"
  figure[lists,$n]="$by_name / $random requests/s (newest $newest)"
  figure[load,$n]="$(sed -n 's/^load during the run::* *//p' "$work/api.txt")"

  TAVRO_BIN="$build/bin/tavro" "$here/bench/levels_idle.sh" "$n" >"$work/levels.txt" 2>"$work/levels.err"
  figure[levels,$n]="$(sed -n 's/.*at idle after the first loudness pass: \(.*\); the pass took \([0-9]*\) s.*/\1 (pass \2 s)/p' "$work/levels.txt")"
done

row() {  # label key target
  printf '| %s |' "$1"
  for n in $sizes; do printf ' %s |' "${figure[$2,$n]:-?}"; done
  printf ' %s |\n' "$3"
}
printf '| |'
for n in $sizes; do printf ' %s tracks |' "$n"; done
printf ' target at 100,000 |\n|---|'
for _ in $sizes; do printf -- '---|'; done
printf -- '---|\n'
row "serve resident memory at idle after the first index / after load" memory "under 120 MB"
row "serve resident memory at idle after the first loudness pass" levels ""
row "unchanged re-scan (bench_scan, best), s" rescan "under 0.5 s"
row "first scan (bench_scan, best), files per second" first "at least 90 % of the 10,000-track rate"
# The target is a ratio of two rates of the same run: each size's rate as a
# share of the first size's.
first_size="${sizes%% *}"
printf '| first scan rate as a share of the rate at %s |' "$first_size"
for n in $sizes; do
  printf ' %s |' "$(awk -v a="${figure[first,$n]:-0}" -v b="${figure[first,$first_size]:-0}" \
    'BEGIN { if (a > 0 && b > 0) printf "%.0f %%", 100 * a / b; else printf "?" }')"
done
printf ' at least 90 %% |\n'
row "first browsing list or search after a track row changed (slowest Cold_* median)" cold "under 30 ms"
row "getAlbum at random, 8 connections: median / 95th percentile" album "95th under 15 ms"
row "getRandomSongs size=500, 8 connections" songs "at least 500 requests/s"
row "getAlbumList2 alphabeticalByName / random, size=500, 8 connections" lists "at least 1,000 requests/s, as newest does"
row "load average during the load runs" load ""
echo "$(nproc) logical processors"
