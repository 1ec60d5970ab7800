#!/usr/bin/env bash
# The main job as scripts/run runs it (the demo with a fresh folder, so the sample video
# is written and read again) says only its own words: every line of its output is one of
# the demo's own, or a line of the project's log that no codec library wrote. A line of
# FFmpeg's ("[h264 @ 0x...] ..."), GStreamer's or GLib's fails it, wherever it came from.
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
own='^(sample video: .* \([0-9]+ frames, [0-9]+ plates drawn\)|analysing [0-9]+ frames with [0-9]+ threads|'
own+=' +[0-9]+%( in [0-9.]+ s)?|[0-9]+ plate groups:|  plate +reads +frames +seconds +confidence|'
own+='  [A-Z0-9]+ +[0-9]+  [0-9]+-[0-9]+ +[0-9.]+-[0-9.]+ +[0-9.]+|(database|plate CSV|group CSV): +.*|'
# ... and the analysis library's own console lines.
own+='frame count [0-9]+|Video is [0-9]+ total frames|Processing [0-9]+ video frames \([0-9.]+ total seconds\)|)$'
log='^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\] \[[^]]+\] \[[a-z]+\] \[[0-9]+\] '
library='FFmpeg|GStreamer|GLib|Gst|libav|x264|@ 0x'
foreign=$(grep -Ev "$own" "$work/output.txt" | grep -Ev "$log" || true)
routed=$(grep -E "$log" "$work/output.txt" | grep -E "$library" || true)
if [ -n "$foreign$routed" ]; then
  cat "$work/output.txt" >&2
  echo "FAIL: lines the demo did not write itself:" >&2
  printf '%s\n' "$foreign" "$routed" | grep -v '^$' | head -20 >&2
  echo "($(printf '%s\n' "$foreign" "$routed" | grep -cv '^$') in all)" >&2
  exit 1
fi
echo "the demo's output ($(wc -l < "$work/output.txt") lines) is its own"
