#!/usr/bin/env bash
# The main job as scripts/run runs it (the demo with a fresh folder, so the sample video
# is written and read again) says only its own words: every line of its output is one of
# the demo's own, with one frame count. A line of the analysis library's progress, of the
# project's log, of FFmpeg's ("[h264 @ 0x...] ..."), GStreamer's or GLib's fails it.
# Arguments: <kestrova-demo> <work folder>
set -euo pipefail
demo=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
status=0
"$demo" --workdir "$work" > "$work/output.txt" 2>&1 < /dev/null || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/output.txt" >&2
  echo "FAIL: the demo exited with $status" >&2
  exit 1
fi
own='^(sample video: .* \(written, [0-9]+ plates drawn\)|analysing [0-9]+ frames with [0-9]+ threads|'
own+=' +[0-9]+%( in [0-9.]+ s)?|[0-9]+ plate groups:|  plate +reads +frames +seconds +confidence|'
own+='  [A-Z0-9]+ +[0-9]+  [0-9]+-[0-9]+ +[0-9.]+-[0-9.]+ +[0-9.]+|(database|plate CSV|group CSV): +.*|)$'
foreign=$(grep -Ev "$own" "$work/output.txt" || true)
routed=
[ "$(grep -Ec '[0-9]+ frames' "$work/output.txt")" = 1 ] || routed="more than one frame count"
if [ -n "$foreign$routed" ]; then
  cat "$work/output.txt" >&2
  echo "FAIL: lines the demo did not write itself:" >&2
  printf '%s\n' "$foreign" "$routed" | grep -v '^$' | head -20 >&2
  echo "($(printf '%s\n' "$foreign" "$routed" | grep -cv '^$') in all)" >&2
  exit 1
fi
echo "the demo's output ($(wc -l < "$work/output.txt") lines) is its own"
