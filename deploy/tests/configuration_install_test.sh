#!/usr/bin/env bash
# The install's configuration step (deploy/cmake/install_configuration.cmake) run by root
# in a configuration folder every member of the group may write, as after a first
# install: what a member put under the file's names (a named pipe, a link to a root-only
# file, a folder, another name of some file) is named and never waited on, followed or
# changed through, and a member swapping the install's new file for a link while it is
# written changes nothing of what the link names. An earlier file is kept or replaced by
# what is known of it.
# Arguments: <source dir> <kestrova-install-tool>
set -euo pipefail
source_dir=$1
tool=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: a member of the group plants through setpriv"
  exit 77
fi
script=$source_dir/deploy/cmake/install_configuration.cmake
shipped=$source_dir/platform/engine/data/kestrova.conf
member=12346
group=12347

work=$(mktemp -d)
chmod 755 "$work"
attacker=
cleanup() {
  [ -z "$attacker" ] || kill "$attacker" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
show_fail() { cat "$1" >&2; fail "${*:2}"; }

# A root-only file a planted link names.
secret=$work/secret
echo "root's own" > "$secret"
chmod 600 "$secret"

# fresh <case>: an installed root whose configuration folder is the group's (2770).
fresh() {
  root=$work/$1
  conf=$root/etc/kestrova/kestrova.conf
  record=$root/usr/share/kestrova/config/kestrova.conf.sha256
  mkdir -p "$root/etc/kestrova" "$root/usr/share/kestrova/config"
  chgrp "$group" "$root/etc/kestrova"
  chmod 2770 "$root/etc/kestrova"
  log=$work/$1.log
}
# run_step: runs the step, bounded (a pipe waited on would hold it).
run_step() {
  timeout 60 cmake -DCMAKE_INSTALL_PREFIX="$root" -Dsource="$shipped" -Dtarget=etc/kestrova/kestrova.conf \
    -Drecord=usr/share/kestrova/config/kestrova.conf.sha256 -Dtool="$tool" -Dwork="$root.work" \
    -P "$script" > "$log" 2>&1 || show_fail "$log" "$case_name: the install failed or hung (status $?)"
}
secret_untouched() {
  [ "$(stat -c '%a %u' "$secret")" = "600 0" ] && [ "$(cat "$secret")" = "root's own" ] ||
    fail "$case_name: the file a planted link named was changed: $(stat -c '%a %u' "$secret")"
}
said() { grep -qF "$1" "$log" || show_fail "$log" "$case_name: not said: $1"; }
is_shipped() {
  [ -f "$1" ] && [ ! -L "$1" ] && cmp -s "$1" "$shipped" || fail "$case_name: ${1#"$root"/} is not the shipped file"
  [ "$(stat -c %a "$1")" = 644 ] || fail "$case_name: ${1#"$root"/} is $(stat -c %a "$1")"
}

# ---- Names planted in place of the file or its .dist, one case each.
for case_name in pipe link hard-link folder pipe-as-dist; do
  fresh "$case_name"
  case $case_name in
    pipe) mkfifo "$conf" ;;
    link) ln -s "$secret" "$conf" ;;
    hard-link) echo "another file" > "$work/other" && ln "$work/other" "$conf" ;;
    folder) mkdir "$conf" ;;
    pipe-as-dist) cp "$shipped" "$conf" && mkfifo "$conf.dist" ;;
  esac
  run_step
  secret_untouched
  case $case_name in
    pipe)
      said "$conf is not a regular file: replaced by the new one"
      is_shipped "$conf" ;;
    link)
      said "$conf is a symbolic link: replaced by the new one"
      is_shipped "$conf" ;;
    hard-link)
      said "$conf has more than one link: replaced by the new one"
      is_shipped "$conf"
      [ "$(cat "$work/other")" = "another file" ] || fail "$case_name: the other name's file was changed" ;;
    folder)
      said "cannot replace $conf: Is a directory"
      said "The new $conf is $conf.dist"
      is_shipped "$conf.dist" ;;
    pipe-as-dist)
      said "$conf.dist is not a regular file: left as it is"
      is_shipped "$conf"
      [ -p "$conf.dist" ] || fail "$case_name: the pipe was replaced" ;;
  esac
done

# ---- What is known of an earlier file. Without a record of what an install put there
# (an install older than the record), a file that differs may be unedited: kept, and
# said so without calling it edited; the record then still says nothing of it.
case_name=no-record
fresh "$case_name"
printf '# an earlier version of the shipped file\n' > "$conf"
run_step
said "Kept $conf, which differs from the new one (no record says what an earlier install put there, so it may be unedited); the new one is $conf.dist"
if grep -q "edited $conf" "$log"; then show_fail "$log" "$case_name: called edited"; fi
is_shipped "$conf.dist"
[ ! -e "$record" ] || fail "$case_name: a record was written for a file the install did not put there"
run_step
if grep -q "edited $conf" "$log"; then show_fail "$log" "$case_name: called edited on the next install"; fi
# With a record, an edit is known as one; the record keeps what the install put there.
case_name=edited
fresh "$case_name"
run_step
is_shipped "$conf"
recorded=$(cat "$record")
echo "# the administrator's edit" >> "$conf"
run_step
said "Kept the edited $conf; the new one is $conf.dist"
[ "$(cat "$record")" = "$recorded" ] || fail "$case_name: the record changed"

# ---- A member swaps every new name in the folder for a link to the root-only file as
# soon as it appears, while installs write there: what the links name stays as it was.
case_name=swapped
fresh "$case_name"
setpriv --reuid="$member" --regid="$group" --groups="$group" -- /usr/bin/python3 -c '
import os, sys
folder, target, stop = sys.argv[1:4]
kept = ("kestrova.conf", "kestrova.conf.dist")
while not os.path.exists(stop):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name in kept or name.startswith("aside-") or os.path.islink(path):
            continue
        try:
            os.rename(path, os.path.join(folder, "aside-" + name))
            os.symlink(target, path)
        except OSError:
            pass
' "$root/etc/kestrova" "$secret" "$work/stop" &
attacker=$!
swaps() { find "$root/etc/kestrova" -maxdepth 1 -name 'aside-*' | wc -l; }
for round in $(seq 60); do
  # A file no install put there, so each round writes the .dist, then the file itself.
  rm -f "$conf" "$record"
  printf '# round %s\n' "$round" > "$conf"
  run_step
  secret_untouched
  rm -f "$conf"
  run_step
  secret_untouched
  [ "$(swaps)" -lt 10 ] || break
done
touch "$work/stop"
wait "$attacker" || true
attacker=
[ "$(swaps)" -gt 0 ] || fail "$case_name: the member never swapped a new file (the attack did not run)"
echo "configuration install: every case passed ($(swaps) new files swapped for links in $round rounds)"
