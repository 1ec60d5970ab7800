#!/usr/bin/env bash
# Records, for each shared library the given programs and libraries load (directly or
# through another), the Debian package that holds it, one "<file name> <package>" a line:
# where a library is missing later, scripts/install-system names its package from this.
# Libraries no package holds (the build's own) are left out.
# Arguments: <record file> <program or library>...
set -euo pipefail
record=$1
shift
# Each path as the loader found it and in its other merged-/usr spelling: a package lists
# the one it ships.
mapfile -t paths < <(for file in "$@"; do
                       ldd "$file" 2> /dev/null || true
                     done | sed -n 's|^\s*\S* => \(/\S*\) .*|\1|p' | sort -u |
                     sed 'p; s|^/usr/|/|; t; s|^/|/usr/|' | sort -u)
{
  if [ ${#paths[@]} -gt 0 ]; then
    # "package[:arch][, package...]: /path": the first package, by the path's last name.
    dpkg-query --search "${paths[@]}" 2> /dev/null | grep -v '^diversion ' |
      sed -n 's|^\([^:, ]*\)[^/]*: .*/\([^/]*\)$|\2 \1|p' | sort -u -k1,1 || true
  fi
} > "$record.new"
mv "$record.new" "$record"
