#!/usr/bin/env bash
# Request rate of the Subsonic library methods on a library of 100,000
# tracks: getArtists, getAlbumList2 (newest, by name and random, 500 albums),
# getRandomSongs (500 songs), search3 (short prefixes and two-word queries in
# turn) and getAlbum (random albums), each loaded by wrk over 8 kept-alive
# connections. Prints requests per second and the median and 95th percentile
# latency of each, against the targets, and the server's resident memory at
# idle after its first index and after the load.
#
#   bench/api_load.sh [seconds per run, default 5]
#
# The library is the one bench_library_queries generates (through the
# scanner's batch writer); TAVRO_BENCH_DB=<library.db> measures a kept one
# instead (it is copied, not changed). Its music folder must not exist: the
# server's first scan then leaves the index as it is. Levels are stored for
# every track, as the levels thread leaves them once it is done, so nothing
# writes while the load runs. The user also has some stars and plays, sent
# through the API, so the answers carry them.
#
# Builds the release program like ./run does (or uses $TAVRO_BIN) and the
# benchmark program in build/bench (or uses $TAVRO_BENCH_QUERIES).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-5}"
source "$here/bench/load_common.sh"

# The benchmark program is needed only to make the library.
queries="${TAVRO_BENCH_QUERIES:-}"
if [ -z "$queries" ] && [ -z "${TAVRO_BENCH_DB:-}" ]; then
  build="$here/build/bench"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target bench_library_queries >/dev/null
  queries="$build/bench/bench_library_queries"
fi

# --- the library ---
mkdir -p "$work/data"
db="$work/data/library.db"
if [ -n "${TAVRO_BENCH_DB:-}" ]; then
  sqlite3 "$TAVRO_BENCH_DB" ".backup '$db'"
else
  # The cheapest benchmark makes the library and keeps it; nothing else runs.
  kept="$(cd "$work" && TAVRO_BENCH_KEEP=1 "$queries" --benchmark_filter='^BM_TrackById/' \
    --benchmark_min_time=0.01 2>&1 >/dev/null | sed -n 's/^kept \(.*\)$/\1/p')"
  if [ -z "$kept" ] || [ ! -f "$kept" ]; then
    echo "bench_library_queries kept no database" >&2
    exit 1
  fi
  mv "$kept" "$db"
  rm -rf "$(dirname "$kept")"
fi
roots="$(sqlite3 "$db" "SELECT key FROM libraries")"
if [ "$(printf '%s\n' "$roots" | wc -l)" -ne 1 ]; then
  echo "the database holds more than one library" >&2
  exit 1
fi
music="$roots"
if [ -e "$music" ]; then
  echo "$music exists: the server's scan would change the library" >&2
  exit 1
fi
sqlite3 "$db" "BEGIN;
  INSERT OR REPLACE INTO loudness (track_id, mtime_ns, size, gain_db, peak, source)
    SELECT id, mtime_ns, size, -6.5 - (id % 50) / 10.0, 0.8 + (id % 20) / 100.0, 'measured' FROM tracks;
  INSERT OR REPLACE INTO features (track_id, mtime_ns, size, version, data)
    SELECT id, mtime_ns, size, 1, NULL FROM tracks;
  COMMIT;"
tracks="$(sqlite3 "$db" "SELECT COUNT(*) FROM tracks")"

write_server_toml "$music"
start_tavro
base="http://127.0.0.1:$tavro_port/rest"
auth="f=json&apiKey=$key"

# The user sees the whole library once the configuration is synced.
count=""
for _ in $(seq 1 100); do
  count="$(curl -s "$base/getScanStatus?$auth" | python3 -c 'import json,sys; print(json.load(sys.stdin)["subsonic-response"].get("scanStatus",{}).get("count",""))' || true)"
  [ "$count" = "$tracks" ] && break
  sleep 0.1
done
if [ "$count" != "$tracks" ]; then
  echo "the user sees ${count:-no} tracks of $tracks" >&2
  cat "$work/serve.log" >&2
  exit 1
fi

# Resident and proportional memory of the server, in MB.
memory() {
  awk '/^Rss:/ { rss = $2 } /^Pss:/ { pss = $2 } END { printf "%.0f MB (PSS %.0f)", rss / 1024, pss / 1024 }' \
    "/proc/$tavro_pid/smaps_rollup"
}
# Idle: the indexer's first pass over the library is done once the scan
# status says so, and nothing else is asked.
for _ in $(seq 1 100); do
  curl -s "$base/getScanStatus?$auth" | grep -q '"scanning":false' && break
  sleep 0.1
done
sleep 2
idle_memory="$(memory)"

# Some stars and plays: every 50th track starred, every 10th played, 200 a call.
send_ids() {  # method every-nth
  sqlite3 "$db" "SELECT id FROM tracks WHERE id % $2 = 0 ORDER BY id" |
    awk '{ printf "%sid=%s", NR % 200 == 1 ? "" : "&", $1 } NR % 200 == 0 { print "" } END { if (NR % 200) print "" }' |
    while read -r ids; do check "$1?$ids"; done
}

# Album ids as the API gives them: two pages of a random order.
album_ids() {
  curl -s "$base/getAlbumList2?$auth&type=random&size=500" |
    python3 -c 'import json,sys; [print(a["id"]) for a in json.load(sys.stdin)["subsonic-response"]["albumList2"]["album"]]'
}
{ album_ids; album_ids; } | sort -u >"$work/albums.txt"

# Every script prints the median and the 95th percentile (ms) at the end.
cat >"$work/done.lua" <<'EOF'
done = function(summary, latency, requests)
  io.write(string.format("percentiles %.2f %.2f\n", latency:percentile(50) / 1000, latency:percentile(95) / 1000))
end
EOF
search_terms=(ka lo mu sen vel "dra fi" "sen ta" "kalo ri" "velno" "ost an")
{
  printf 'local queries = {'
  for q in "${search_terms[@]}"; do printf '"%s",' "${q// /%20}"; done
  printf '}\n'
  cat <<EOF
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, "/rest/search3?$auth&query=" .. queries[n % #queries + 1])
end
EOF
  cat "$work/done.lua"
} >"$work/search.lua"
{
  printf 'local albums = {'
  sed 's/.*/"&",/' "$work/albums.txt" | paste -sd ''
  printf '}\n'
  cat <<EOF
math.randomseed(7)
request = function()
  return wrk.format(nil, "/rest/getAlbum?$auth&id=" .. albums[math.random(#albums)])
end
EOF
  cat "$work/done.lua"
} >"$work/album.lua"

# Each request of a script must answer "ok" before it is measured.
check() {  # path?query -> exits unless the answer is ok
  local status
  status="$(curl -s "$base/$1&$auth" | python3 -c 'import json,sys; print(json.load(sys.stdin)["subsonic-response"]["status"])')"
  if [ "$status" != ok ]; then
    echo "$1 answered $status" >&2
    exit 1
  fi
}
send_ids star 50
send_ids scrobble 10
check "getArtists?"
for type in newest alphabeticalByName random; do check "getAlbumList2?type=$type&size=500"; done
check "getRandomSongs?size=500"
for q in "${search_terms[@]}"; do check "search3?query=${q// /%20}"; done
while read -r id; do check "getAlbum?id=$id"; done < <(head -n 5 "$work/albums.txt")

run_wrk() {  # script url -> "requests/s median p95 errors"
  wrk -t4 -c8 -d1s -s "$1" "$2" >/dev/null  # warm-up
  wrk -t4 -c8 -d"${seconds}s" --latency -s "$1" "$2" | awk '
    /^Requests\/sec:/ { rps = $2 }
    /^percentiles/ { p50 = $2; p95 = $3 }
    /Non-2xx|Socket errors/ { bad = 1 }
    END { printf "%s %s %s %s\n", rps, p50, p95, bad ? "errors" : "-" }'
}
report() {  # label "rps p50 p95 errors" target
  read -r rps p50 p95 bad <<<"$2"
  printf '  %-36s %8.0f requests/s   median %7.2f ms   95th %7.2f ms   %s\n' "$1" "$rps" "$p50" "$p95" "$3"
  [ "$bad" = "-" ] || echo "    (wrk saw failed requests)"
}

artists="$(run_wrk "$work/done.lua" "$base/getArtists?$auth")"
newest="$(run_wrk "$work/done.lua" "$base/getAlbumList2?$auth&type=newest&size=500")"
by_name="$(run_wrk "$work/done.lua" "$base/getAlbumList2?$auth&type=alphabeticalByName&size=500")"
random_albums="$(run_wrk "$work/done.lua" "$base/getAlbumList2?$auth&type=random&size=500")"
random_songs="$(run_wrk "$work/done.lua" "$base/getRandomSongs?$auth&size=500")"
search="$(run_wrk "$work/search.lua" "$base/search3")"
album="$(run_wrk "$work/album.lua" "$base/getAlbum")"
sleep 2
loaded_memory="$(memory)"

echo "Subsonic methods on $tracks tracks, 8 kept-alive connections, wrk -t4, ${seconds} s each, $(nproc) logical processors"
report "getArtists" "$artists" ""
report "getAlbumList2 newest, size 500" "$newest" "(target at least 300 requests/s)"
report "getAlbumList2 alphabeticalByName, 500" "$by_name" "(target at least 1000 requests/s)"
report "getAlbumList2 random, size 500" "$random_albums" "(target at least 1000 requests/s)"
report "getRandomSongs, size 500" "$random_songs" "(target at least 500 requests/s)"
report "search3, ${#search_terms[@]} queries in turn" "$search" "(target 95th under 20 ms)"
report "getAlbum, $(wc -l <"$work/albums.txt") albums at random" "$album" "(target 95th under 15 ms)"
echo "  resident memory at idle after the first index: $idle_memory; at idle after the load: $loaded_memory (target under 120 MB)"
echo "load during the run:$(uptime | sed 's/.*load average//')"
