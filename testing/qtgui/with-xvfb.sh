#!/usr/bin/env bash
# with-xvfb.sh <command> [args...]: runs the command on an X server of its own (access
# control off; screen 1280x1024x24, or KESTROVA_XVFB_SCREEN as WIDTHxHEIGHTxDEPTH). Xvfb
# picks a free display itself (-displayfd), so tests started side by side never race for
# one number as `xvfb-run -a` does.
set -u
[ $# -ge 1 ] || { echo "usage: with-xvfb.sh <command> [args...]" >&2; exit 2; }
dir=$(mktemp -d) || exit 1
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2> /dev/null
    wait "$xvfb" 2> /dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

screen=${KESTROVA_XVFB_SCREEN:-1280x1024x24}
[[ $screen =~ ^[0-9]+x[0-9]+x[0-9]+$ ]] || { echo "with-xvfb.sh: bad screen $screen" >&2; exit 2; }
Xvfb -displayfd 3 -ac -nolisten tcp -screen 0 "$screen" 3> "$dir/display" 2> "$dir/xvfb.log" &
xvfb=$!
display=""
for _ in $(seq 600); do
  display=$(head -n 1 "$dir/display" 2> /dev/null)
  [[ $display =~ ^[0-9]+$ ]] && break
  display=""
  kill -0 "$xvfb" 2> /dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "with-xvfb.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$display" "$@"
