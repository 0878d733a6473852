#!/usr/bin/env bash
# Runs a command under an X server of its own (Xvfb, 1280x800, 24 bits) and
# ends the server after it. The server picks a free display itself
# (-displayfd), so any number of these can start at once; xvfb-run -a can give
# two of them the same display.
set -euo pipefail

dir="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

mkfifo "$dir/display"
# -noreset: an X server resets when its last client leaves and refuses
# connections meanwhile, which a test that opens a second window meets.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/log" 2>&1 &
xvfb_pid=$!
# The server writes its display number once it accepts connections; an end
# of file instead means it did not start.
display=""
read -r display <"$dir/display" || true
if [ -z "$display" ]; then
  echo "run_in_xvfb: Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi

status=0
DISPLAY=":$display" "$@" || status=$?
exit "$status"
