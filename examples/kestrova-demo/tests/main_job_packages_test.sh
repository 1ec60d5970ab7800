#!/usr/bin/env bash
# The main job's configuration (KESTROVA_MAIN_JOB_ONLY) on a fresh machine has only what
# `scripts/install-deps --main-job` installs: it configures here (every target kestrova-demo
# links is configured, nothing else is needed), and every package and library it finds comes
# from a package on that list or one the list's packages depend on. A find added to the main
# job's part of the build, or a library the demo's libraries start to link, without its
# package on the list fails here rather than on a newcomer's first scripts/run.
# Usage: main_job_packages_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/main-job-config.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cmake -S "$source_dir" -B "$work" -G Ninja -DKESTROVA_MAIN_JOB_ONLY=ON > "$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  fail "the main job's configuration fails"
fi
ninja -C "$work" -n kestrova-demo > /dev/null || fail "kestrova-demo cannot be built in the main job's configuration"

# What the configuration found: package configuration files, libraries (pkg-config's too).
found=()
while IFS='=' read -r entry value; do
  case $entry in
    *_INCLUDE_DIR:PATH) ;;
    *_DIR:PATH)
      config=$(ls "$value"/*[Cc]onfig.cmake 2> /dev/null | head -1)
      [ -n "$config" ] || fail "${entry%%:*} names $value, which holds no package configuration"
      found+=("$config") ;;
    *) found+=("$value") ;;
  esac
done < <(grep -E '^[A-Za-z0-9_.+-]+(_DIR:PATH|_LIBRARY[A-Z_]*:FILEPATH)=/|^pkgcfg_lib_[^:]*:FILEPATH=/' "$work/CMakeCache.txt")
[ ${#found[@]} -gt 5 ] || fail "only ${#found[@]} packages found: the cache's entries are not read right"

# The list and the packages its packages depend on directly (build-essential's compiler,
# a -dev package's own -dev dependencies).
mapfile -t listed < <("$source_dir/scripts/install-deps" --main-job --list)
allowed=$(
  printf '%s\n' "${listed[@]}"
  dpkg-query -W -f='${Depends}\n' "${listed[@]}" 2> /dev/null | tr ',|' '\n\n' |
    sed -e 's/([^)]*)//g' -e 's/:any//' -e 's/[[:space:]]//g' | grep -v '^$'
)
owners=$(dpkg -S "${found[@]}" 2> /dev/null || true)   # "package[, package]: file" lines
for file in "${found[@]}"; do
  owner=$(awk -F': ' -v file="$file" '$2 == file { sub(/:.*/, "", $1); print $1; exit }' <<< "$owners")
  [ -n "$owner" ] || fail "$file, which the main job's configuration found, is from no Debian package"
  grep -qx -- "$owner" <<< "$allowed" ||
    fail "the main job's configuration finds $file of $owner, which scripts/install-deps --main-job does not install"
done
echo "the main job's configuration finds ${#found[@]} files, all from packages scripts/install-deps --main-job installs"
