#!/usr/bin/env bash
# Every program and shared library of the build finds the project's libraries relative to
# itself only: each search path entry starts with $ORIGIN. An empty entry would mean the
# folder the program is started from, so a library planted there would be loaded.
# Arguments: <build dir>
set -euo pipefail
build=$1
checked=0
failed=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  paths=$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]$/\2/p')
  [ -n "$paths" ] || continue
  IFS=: read -r -a entries <<< "$paths:"
  for entry in "${entries[@]}"; do
    if [[ $entry != '$ORIGIN'* ]]; then
      echo "FAIL: $file searches '$entry' (path $paths)" >&2
      failed=1
    fi
  done
done < <(find "$build/bin" "$build/lib" -type f -print0)
[ "$checked" -gt 10 ] || { echo "FAIL: only $checked programs and libraries found in $build" >&2; exit 1; }
[ "$failed" = 0 ] || exit 1
echo "$checked programs and libraries: every search path entry starts with \$ORIGIN"
