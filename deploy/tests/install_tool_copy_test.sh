#!/usr/bin/env bash
# kestrova-install-tool's private copy (read <file> <copy>): a link planted at the copy's
# name is replaced by a regular file, what it named is left as it was; a copy that cannot
# be written is reported and leaves no file behind.
# Arguments: <kestrova-install-tool>
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'a = 1\n' > "$work/source.conf"
printf 'keep\n' > "$work/victim"

# What is planted at the copy's name.
for planted in link-to-file link-to-missing none; do
  copy=$work/copy-$planted
  case $planted in
    link-to-file) ln -s "$work/victim" "$copy" ;;
    link-to-missing) ln -s "$work/made-through-link" "$copy" ;;
  esac
  "$tool" read "$work/source.conf" "$copy" || fail "$planted: read exited $?"
  [ -f "$copy" ] && [ ! -L "$copy" ] || fail "$planted: the copy is not a regular file"
  [ "$(cat "$copy")" = "a = 1" ] || fail "$planted: the copy holds $(cat "$copy")"
  [ "$(stat -c %a "$copy")" = 600 ] || fail "$planted: the copy has mode $(stat -c %a "$copy")"
done
[ "$(cat "$work/victim")" = keep ] || fail "the linked file was written through"
[ ! -e "$work/made-through-link" ] || fail "a file was made through the dangling link"

# A copy that cannot be written (its rename refused: the name is a folder): reported, and
# neither the copy nor a temporary file is left.
mkdir "$work/out" "$work/out/copy"
set +e
"$tool" read "$work/source.conf" "$work/out/copy" 2> "$work/why"
code=$?
set -e
[ "$code" = 1 ] || fail "a copy over a folder exited $code"
grep -q "cannot write" "$work/why" || fail "no reason given: $(cat "$work/why")"
[ "$(ls -A "$work/out")" = copy ] && [ -z "$(ls -A "$work/out/copy")" ] || fail "files left behind: $(ls -AR "$work/out")"
echo "install tool copy: ok"
