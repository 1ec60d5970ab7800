#!/usr/bin/env bash
# Every program and shared library of the build finds the project's libraries relative to
# itself only: each search path entry starts with $ORIGIN. An empty entry would mean the
# folder the program is started from, so a library planted there would be loaded.
# One readelf over every file: a process per file made this slow on a loaded machine.
# Arguments: <build dir>
set -euo pipefail
build=$1
# readelf fails on files that are not ELF (scripts, data): those are passed over.
dynamic=$(find "$build/bin" "$build/lib" -type f -print0 | { xargs -0 readelf -d -- 2>/dev/null || true; })
report=$(printf '%s\n' "$dynamic" |
  awk -v q="'" '
    /^File: / { file = substr($0, 7); next }
    /^Dynamic section at offset/ { checked++; next }
    /\((RUN)?PATH\)/ {
      paths = $0; sub(/^.*\[/, "", paths); sub(/\]$/, "", paths)
      n = split(paths, entries, ":")
      for (i = 1; i <= n; i++)
        if (substr(entries[i], 1, 7) != "$ORIGIN")
          { print "FAIL: " file " searches " q entries[i] q " (path " paths ")"; failed = 1 }
    }
    END { print "checked " checked + 0; exit failed }') || { printf '%s\n' "$report" | grep '^FAIL' >&2; exit 1; }
checked=$(printf '%s\n' "$report" | sed -n 's/^checked //p')
[ "$checked" -gt 10 ] || { echo "FAIL: only $checked programs and libraries found in $build" >&2; exit 1; }
echo "$checked programs and libraries: every search path entry starts with \$ORIGIN"
