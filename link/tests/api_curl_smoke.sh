#!/usr/bin/env bash
# Smoke test of the local HTTP API with the curl command-line client: seeds two stores,
# starts the API on 127.0.0.1 and a free port, and checks a few replies.
#   api_curl_smoke.sh <folder holding link_store_writer and link_api_test_server>
set -euo pipefail
bin=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/linkapi-smoke-XXXXXX")
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$tmp/server.err" ] && cat "$tmp/server.err" >&2; exit 1; }

ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=10 \
  -frames:v 10 -c:v libx264 -pix_fmt yuv420p "$tmp/clip.mp4"
"$bin/link_store_writer" "$tmp/plates" "$tmp/video" "$tmp/clip.mp4" --once >/dev/null
mkdir "$tmp/work"
"$bin/link_api_test_server" "$tmp/work" "$tmp/plates" "$tmp/video" 1 >"$tmp/port" 2>"$tmp/server.err" &
server=$!
for _ in $(seq 100); do
  grep -q '^port ' "$tmp/port" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || fail "server exited"
  sleep 0.1
done
port=$(sed -n 's/^port //p' "$tmp/port")
[ -n "$port" ] || fail "server did not report its port"
base="http://127.0.0.1:$port"

# get <path> <file>: prints "<status> <content type> <bytes>"
get() { curl -sS --max-time 20 --path-as-is -o "$2" -w '%{http_code} %{content_type} %{size_download}' "$base$1"; }

[ "$(get /testovraimg.gif "$tmp/gif")" = "200 image/gif 43" ] || fail "test image"
printf 'GIF89a\001\000\001\000\200\000\000\377\377\377\000\000\000!\371\004\000\000\000\000\000,\000\000\000\000\001\000\001\000\000\002\002D\001\000;' >"$tmp/gif.expected"
cmp -s "$tmp/gif" "$tmp/gif.expected" || fail "test image bytes"

key=5f0c2a1e-7b3d-4c11-9e2a-000000000001
read -r code type _ <<<"$(get "/img/$key.jpg" "$tmp/img")"
[ "$code $type" = "200 image/jpeg" ] || fail "image: $code $type"
[ "$(head -c 2 "$tmp/img" | od -An -tx1 | tr -d ' ')" = "ffd8" ] || fail "image is not a JPEG"

clip=$(sed -n 's/.*"key":"\(agent0-7-[0-9]*\)".*/\1/p' <(curl -sS --max-time 20 "$base/video/list/?start=1700000000000&end=1700000060000"))
[ -n "$clip" ] || fail "clip list"
read -r code type _ <<<"$(get "/video/get/$clip.mp4" "$tmp/served.mp4")"
[ "$code $type" = "200 video/mp4" ] || fail "clip: $code $type"
cmp -s "$tmp/served.mp4" "$tmp/clip.mp4" || fail "clip bytes"
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$tmp/served.mp4")" = "h264" ] || fail "clip does not play"

[ "$(curl -sS --max-time 20 "$base/gps/set?latitude=40.712776&longitude=-74.005974")" = '{"gps_latitude":40.7128, "gps_longitude":-74.006}' ] || fail "gps set"
[ "$(curl -sS --max-time 20 "$base/gps/get")" = '{"gps_latitude":40.7128, "gps_longitude":-74.006}' ] || fail "gps get"

[ "$(get "/img/..%2F..%2Fetc%2Fpasswd" "$tmp/body")" = "404 text/plain 36" ] || fail "path-like key"
[ "$(cat "$tmp/body")" = "Could not find image with given UUID" ] || fail "path-like key body"
[ "$(get "/img/../../../etc/passwd" "$tmp/body")" = "404 text/plain 36" ] || fail "dot segments"
[ "$(get /nothing "$tmp/body")" = "404 text/plain 23" ] || fail "unknown path"
[ "$(cat "$tmp/body")" = "Not found: no such path" ] || fail "unknown path's reason"
echo "curl smoke: all replies as expected"
