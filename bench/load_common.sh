# What the load scripts share: set-up, wrk and nginx-light (for these
# scripts only), the release program in $bin, a work folder in $work that is
# removed on exit with the servers started (their pids in $tavro_pid and
# $nginx_pid), and free_port. Sourced with $here set to the project root.
"$here/scripts/setup"
# The load client and the server compared with are for this script only.
for p in wrk nginx-light; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  fi
done

bin="${TAVRO_BIN:-}"
if [ -z "$bin" ]; then
  build="$here/build/release"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" --target tavro >/dev/null
  bin="$build/bin/tavro"
fi

work="$(mktemp -d)"
tavro_pid=""
nginx_pid=""
cleanup() {
  [ -n "$tavro_pid" ] && kill "$tavro_pid" 2>/dev/null && wait "$tavro_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# nginx's workers drop to another user, who must reach the files.
chmod 755 "$work"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
