#!/usr/bin/env bash
# The install of docs/install.md (scripts/install-system) into a staged root with Debian's merged-/usr
# links, used as the field uses it: the link service under the "kestrova" account as its
# unit runs it, ovradconfig and ovralink-register by a desktop user in the group, and by a
# user outside it. Checks the tree, the units (systemd-analyze verify), the folders each
# program uses, and that files written by either account stay open to the other.
# Arguments: <build dir> <polkit rule check script> <install script>
# Runs as root (other users' programs start through setpriv) on an X server of its own without access control (testing/qtgui/with-xvfb.sh).
set -euo pipefail
build=$1
rule_check=$2
install_system=$3
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: the accounts' programs run through setpriv"
  exit 77
fi
[ -n "${DISPLAY:-}" ] || { echo "FAIL: runs under with-xvfb.sh" >&2; exit 1; }

umask 022
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
show_fail() { cat "$1" >&2; fail "${*:2}"; }
# One line of whitespace-separated words, for help texts the parser wraps.
squeeze() { tr -s ' \n\t' '   '; }
mode_of() { stat -c '%a %u %g' "$1"; }
# What the install says when it enables the units (once).
enabled_once="install-system: enabled kestrova-queue.service kestrova-link.service (once: from now on their enable state is left as the administrator sets it)"

# A root as Debian 12 has it: /bin, /lib and /sbin link into /usr.
root=$work/root
mkdir -p "$root/usr/bin" "$root/usr/lib" "$root/usr/sbin" "$root/etc"
ln -s usr/bin "$root/bin"
ln -s usr/lib "$root/lib"
ln -s usr/sbin "$root/sbin"
# The desktop user exists before the install adds it to the group.
desk=12345
nobody=65534
echo "desk:x:$desk:$desk:Desk User:/home/desk:/bin/sh" > "$root/etc/passwd"
echo "desk:x:$desk:" > "$root/etc/group"
# Debian's queue package leaves its own service enabled on the port the queue unit takes.
mkdir -p "$root/usr/lib/systemd/system"
cp /usr/lib/systemd/system/beanstalkd.service /usr/lib/systemd/system/beanstalkd.socket "$root/usr/lib/systemd/system/"
systemctl --root="$root" enable --quiet beanstalkd.service beanstalkd.socket 2> "$work/enable.log" ||
  show_fail "$work/enable.log" "enabling the distribution's queue units in the staged root"

# The install of docs/install.md, staged, by an administrator whose umask lets no one else read.
run_install() { (umask 077 && KESTROVA_BUILD_DIR=$build bash "$install_system" --root "$root" desk); }
run_install > "$work/install.log" 2>&1 || show_fail "$work/install.log" "scripts/install-system --root"
kuid=$(awk -F: '$1 == "kestrova" {print $3}' "$root/etc/passwd")
kgid=$(awk -F: '$1 == "kestrova" {print $3}' "$root/etc/group")
[ -n "$kuid" ] && [ -n "$kgid" ] || fail "no kestrova account in the root"
grep -qx "kestrova:x:$kgid:desk" "$root/etc/group" || fail "desk is not in the kestrova group"

# ---- Every mode is the install's own: folders 0755, programs 0755 (the helper of
# programs run as root and the demuxing process of video files among them, beside the
# libraries), libraries and data 0644 (the shared folders are the account's, below).
shared='etc/kestrova|etc/kestrova/stream.d|var/lib/kestrova|var/log/kestrova|var/lib/kestrova/beanstalkd|var/lib/kestrova/plates|var/lib/kestrova/video'
# check_modes <tree> <shared folders regex>
check_modes() {
  local tree=$1 skip=$2 path relative want
  while IFS= read -r -d '' path; do
    relative=${path#"$tree"/}
    [[ $relative =~ ^($skip)$ ]] && continue
    case "$(stat -c %F "$path")" in
      directory) want=755 ;;
      "symbolic link") continue ;;
      *) if [[ $relative == @(usr/bin/*|usr/lib/kestrova/ovrawork|usr/lib/kestrova/ovrademux) ]]; then want=755; else want=644; fi ;;
    esac
    [ "$(stat -c %a "$path")" = "$want" ] || fail "$relative is $(stat -c %a "$path"), not $want (umask 077)"
  done < <(find "$tree/usr" "$tree/etc/kestrova" "$tree/var" -print0)
}
check_modes "$root" "$shared"
# Only what runs: no headers in a system install.
[ ! -e "$root/usr/include" ] || fail "headers installed: $(find "$root/usr/include" | head -3)"
# The install alone, without the account's folders that install-system then makes, gives
# every folder and file its mode whatever the umask.
plain=$work/plain
mkdir "$plain"
(umask 077 && DESTDIR=$plain cmake --install "$build" --prefix /) > "$work/plain.log" 2>&1 ||
  show_fail "$work/plain.log" "cmake --install under umask 077"
check_modes "$plain" '$^'
[ "$(stat -c %a "$plain/etc")" = 755 ] || fail "etc is $(stat -c %a "$plain/etc"), not 755 (umask 077)"
[ -d "$plain/etc/kestrova/stream.d" ] && [ -d "$plain/var/lib/kestrova" ] && [ -d "$plain/var/log/kestrova" ] ||
  fail "cmake --install made no configuration, data or log folder"
# The install script after `cmake --install`: the units are there already, but it has not
# enabled them yet, so it does; once, afterwards the administrator's disable stays.
(KESTROVA_BUILD_DIR=$build bash "$install_system" --root "$plain") > "$work/after-plain.log" 2>&1 ||
  show_fail "$work/after-plain.log" "scripts/install-system after cmake --install"
grep -qxF "$enabled_once" "$work/after-plain.log" ||
  show_fail "$work/after-plain.log" "the units cmake --install put there were not enabled"
systemctl --root="$plain" is-enabled --quiet kestrova-link.service || fail "the link is not enabled after cmake --install"
systemctl --root="$plain" disable --quiet kestrova-link.service
for _ in 1 2; do
  (KESTROVA_BUILD_DIR=$build bash "$install_system" --root "$plain") > "$work/after-plain.log" 2>&1 ||
    show_fail "$work/after-plain.log" "the reinstall after cmake --install"
  if systemctl --root="$plain" is-enabled --quiet kestrova-link.service; then
    show_fail "$work/after-plain.log" "the reinstall enabled the link the administrator disabled"
  fi
  if grep -q "install-system: enabled" "$work/after-plain.log"; then show_fail "$work/after-plain.log" "enabled again"; fi
done

# ---- A tool the install needs that is missing (here cmake and systemd-tmpfiles) is named
# with its package before anything changes, as is a library the programs load.
fakebin=$work/fakebin
mkdir "$fakebin"
for tool in /usr/bin/* /usr/sbin/*; do
  case ${tool##*/} in cmake | systemd-tmpfiles) continue ;; esac
  [ -e "$fakebin/${tool##*/}" ] || ln -s "$tool" "$fakebin/${tool##*/}"
done
bare_root=$work/bare
mkdir -p "$bare_root/etc"
cp "$root/etc/passwd" "$root/etc/group" "$bare_root/etc/"
snapshot() { (cd "$1" && find . -printf '%p %y %m %s %T@\n' | sort); }
snapshot "$bare_root" > "$work/bare.before"
if (PATH=$fakebin KESTROVA_BUILD_DIR=$build "$fakebin/bash" "$install_system" --root "$bare_root" desk) \
   > "$work/notools.log" 2>&1; then
  fail "install-system went through without cmake"
fi
grep -qx "install-system: the install needs cmake systemd-tmpfiles, which this system lacks (Debian packages: cmake systemd) (nothing was changed)" \
  "$work/notools.log" || show_fail "$work/notools.log" "the missing tools are not named"
snapshot "$bare_root" | cmp -s - "$work/bare.before" || fail "install-system changed the root before refusing for missing tools"
# A build whose programs load two libraries that are gone: the one the build's record
# knows is named by its package (once, though two programs load it), the other by its file.
fake=$work/fake-build
mkdir -p "$fake/bin" "$fake/lib"
: > "$fake/cmake_install.cmake"
for library in one:1 two:3; do
  echo "int absent_${library%%:*}(void) { return 1; }" > "$work/$library.c"
  cc -shared -fPIC -o "$work/libabsent-${library%%:*}.so.${library#*:}" \
     -Wl,-soname,"libabsent-${library%%:*}.so.${library#*:}" "$work/$library.c"
done
echo 'int absent_one(void); int absent_two(void); int main(void) { return absent_one() + absent_two(); }' > "$work/main.c"
cc -o "$fake/bin/ovralink" "$work/main.c" "$work/libabsent-one.so.1" "$work/libabsent-two.so.3"
cp "$fake/bin/ovralink" "$fake/bin/ovradconfig"
rm "$work"/libabsent-*
echo "libabsent-one.so.1 libabsent-one1" > "$fake/runtime-library-packages"
if (KESTROVA_BUILD_DIR=$fake bash "$install_system" --root "$bare_root" desk) > "$work/nolibs.log" 2>&1; then
  fail "install-system went through without the libraries"
fi
[ "$(cat "$work/nolibs.log")" = "install-system: libraries the programs link are missing: install the Debian packages libabsent-one1; files not found: libabsent-two.so.3 (scripts/install-deps installs them with the build's packages) (nothing was changed)" ] ||
  show_fail "$work/nolibs.log" "the missing libraries are not named by their package"
snapshot "$bare_root" | cmp -s - "$work/bare.before" || fail "install-system changed the root before refusing for missing libraries"
# The build's record names the package of what the programs load.
grep -qx "libstdc++.so.6 libstdc++6" "$build/runtime-library-packages" ||
  fail "the build's record does not name libstdc++6 for libstdc++.so.6"
# Every program the installed programs run by name comes with a run-time package: a
# browser opener for Help, the service control, the queue, the certificate authorities.
for file in /usr/bin/xdg-open /usr/bin/pkexec /usr/bin/beanstalkd /usr/sbin/update-ca-certificates; do
  package=$(dpkg-query --search "$file" 2> /dev/null | sed -n 's/^\([^:]*\):.*/\1/p' | head -1 || true)
  [ -n "$package" ] || fail "no package holds $file here"
  grep -qx "$package" "$(dirname "$install_system")/runtime-packages" || fail "$package ($file) is not a run-time package"
done

# ---- A mistyped user name changes nothing, and is named.
typo_root=$work/typo
mkdir -p "$typo_root/etc"
cp "$root/etc/passwd" "$root/etc/group" "$typo_root/etc/"
if (KESTROVA_BUILD_DIR=$build bash "$install_system" --root "$typo_root" desk nosuchuser) > "$work/typo.log" 2>&1; then
  fail "install-system went through with an unknown user"
fi
grep -qx "install-system: no user named nosuchuser (nothing was changed)" "$work/typo.log" ||
  show_fail "$work/typo.log" "the unknown user is not named"
[ "$(ls "$typo_root")" = etc ] && [ "$(ls "$typo_root/etc")" = "$(printf 'group\npasswd')" ] &&
  cmp -s "$typo_root/etc/group" "$root/etc/group" || fail "install-system changed the root before refusing a user: $(ls -R "$typo_root" | head)"

# ---- The distribution's queue service is disabled, and the install says so.
for unit in beanstalkd.service beanstalkd.socket; do
  if systemctl --root="$root" is-enabled --quiet "$unit" 2> /dev/null; then fail "$unit is still enabled"; fi
  grep -qF "disabled the distribution's $unit" "$work/install.log" || show_fail "$work/install.log" "$unit: not said"
done

# ---- The first install enables the units, once, and keeps a record of it; a reinstall
# keeps the enable state chosen since (a user's "Auto-start on boot" off).
grep -qxF "$enabled_once" "$work/install.log" ||
  show_fail "$work/install.log" "the first install did not say it enabled the units"
for unit in kestrova-queue.service kestrova-link.service; do
  [ "$(mode_of "$root/var/lib/kestrova-install/$unit")" = "644 0 0" ] || fail "no record of enabling $unit"
done
systemctl --root="$root" disable --quiet kestrova-link.service

# ---- A reinstall keeps the administrator's edit of the configuration and puts the new
# file beside it, saying so; a file left as installed is replaced without a word.
conf=$root/etc/kestrova/kestrova.conf
shipped=$build/etc/kestrova/kestrova.conf
cmp -s "$conf" "$shipped" || fail "kestrova.conf is not the shipped one"
printf '# the administrator\x27s edit\n' >> "$conf"
cp "$conf" "$work/edited.conf"
run_install > "$work/reinstall.log" 2>&1 || show_fail "$work/reinstall.log" "the reinstall"
if systemctl --root="$root" is-enabled --quiet kestrova-link.service; then
  show_fail "$work/reinstall.log" "the reinstall enabled kestrova-link.service again"
fi
systemctl --root="$root" is-enabled --quiet kestrova-queue.service || fail "the reinstall disabled kestrova-queue.service"
if grep -q "install-system: enabled" "$work/reinstall.log"; then show_fail "$work/reinstall.log" "the reinstall enabled units"; fi
# Turned on again, it stays on.
systemctl --root="$root" enable --quiet kestrova-link.service
cmp -s "$conf" "$work/edited.conf" || fail "the reinstall replaced the edited kestrova.conf"
cmp -s "$conf.dist" "$shipped" || fail "the new kestrova.conf is not beside the edited one"
[ "$(stat -c %a "$conf.dist")" = 644 ] || fail "kestrova.conf.dist is $(stat -c %a "$conf.dist")"
grep -qF "Kept the edited $conf; the new one is $conf.dist" "$work/reinstall.log" ||
  show_fail "$work/reinstall.log" "the reinstall did not say it kept the edited file"
# Taken over by the administrator (the edit undone): the next reinstall replaces it again.
cp "$shipped" "$conf"
run_install > "$work/reinstall.log" 2>&1 || show_fail "$work/reinstall.log" "the second reinstall"
cmp -s "$conf" "$shipped" || fail "kestrova.conf as installed was not replaced"
[ ! -e "$conf.dist" ] || fail "a stale kestrova.conf.dist was left"
if grep -q "Kept the edited" "$work/reinstall.log"; then show_fail "$work/reinstall.log" "a file as installed was called edited"; fi
# Nothing half-written is left beside it.
[ -z "$(find "$root/etc/kestrova" -maxdepth 1 -name '*.new')" ] || fail "temporary files left in etc/kestrova"

# What a package would bring for branding: the program's name proves where it reads it.
echo "product_name = Stagova" > "$root/usr/share/kestrova/config/ovradconfig.defaults.conf"

# The prefix names the root: /usr (which would give /usr/usr/bin) is refused.
if DESTDIR=$work/wrong cmake --install "$build" --prefix /usr > "$work/wrong.log" 2>&1; then
  fail "an install with the prefix /usr went through"
fi
grep -q "use --prefix /" "$work/wrong.log" || show_fail "$work/wrong.log" "the refused prefix is not explained"
[ ! -e "$work/wrong" ] || fail "the refused install wrote files"

# ---- The tree: Debian's places, the links left alone, nothing under /usr/etc or /usr/usr.
for path in usr/bin/ovralink usr/bin/ovradconfig usr/bin/onvifscan usr/bin/ovralink-register \
            usr/lib/kestrova/libovrastream.so usr/lib/kestrova/libovrasupport.so usr/lib/kestrova/libkestrova.so \
            etc/kestrova/kestrova.conf etc/kestrova/stream.d usr/share/kestrova/config/ovrad.defaults.conf \
            usr/share/kestrova/runtime_data var/lib/kestrova var/log/kestrova \
            usr/lib/systemd/system/kestrova-link.service usr/lib/systemd/system/kestrova-queue.service \
            usr/lib/sysusers.d/kestrova.conf usr/lib/tmpfiles.d/kestrova.conf \
            usr/share/polkit-1/rules.d/50-kestrova.rules; do
  [ -e "$root/$path" ] || fail "$path not installed"
done
for unit in kestrova-link.service kestrova-queue.service; do
  # (systemctl names the unit through /lib or /usr/lib: the same folder.)
  [[ $(readlink "$root/etc/systemd/system/multi-user.target.wants/$unit") == @(/usr|)/lib/systemd/system/$unit ]] ||
    fail "$unit is not enabled"
done
for link in bin lib sbin; do
  [ "$(readlink "$root/$link")" = "usr/$link" ] || fail "the install replaced the $link link"
done
[ "$(cd "$root" && ls | tr '\n' ' ')" = "bin etc lib sbin usr var " ] || fail "unexpected top folders: $(ls "$root")"
for stray in usr/etc usr/usr usr/var usr/lib/libovrastream.so; do
  [ ! -e "$root/$stray" ] || fail "$stray installed"
done
# The shared folders: group-writable with set-group-id, the data and log folders sticky;
# the queue's binlog its own.
shared_modes=("etc/kestrova 2770" "etc/kestrova/stream.d 2770" "var/lib/kestrova 3770"
              "var/log/kestrova 3770" "var/lib/kestrova/beanstalkd 750" "var/lib/kestrova/plates 2770"
              "var/lib/kestrova/video 2770")
check_shared_modes() {
  local entry
  for entry in "${shared_modes[@]}"; do
    set -- $entry
    [ "$(mode_of "$root/$1")" = "$2 $kuid $kgid" ] || fail "$1 is $(mode_of "$root/$1"), not $2 kestrova:kestrova${3:+ ($3)}"
  done
}
check_shared_modes

# Every program loads the project's libraries from the tree, through the links too.
for program in ovralink ovradconfig onvifscan ovralink-register; do
  ldd "$root/bin/$program" > "$work/ldd.log"
  if grep -q "not found" "$work/ldd.log"; then show_fail "$work/ldd.log" "a library of $program is not found"; fi
  loaded=$(sed -n 's/^\s*libovrasupport.so => \(.*\) (0x.*/\1/p' "$work/ldd.log")
  [ "$(realpath "$loaded")" = "$root/usr/lib/kestrova/libovrasupport.so" ] ||
    show_fail "$work/ldd.log" "$program does not load the installed libovrasupport"
  readelf -d "$root/usr/bin/$program" | grep -qF '[$ORIGIN/../lib/kestrova:$ORIGIN/../lib]' || fail "$program: RUNPATH"
done
for library in "$root"/usr/lib/kestrova/*.so; do
  readelf -d "$library" | grep -qF '[$ORIGIN]' || fail "$library: RUNPATH"
done
# The helper of programs run as root lies beside the libraries it loads, off the PATH.
helper=$root/usr/lib/kestrova/ovrawork
[ "$(mode_of "$helper")" = "755 0 0" ] || fail "usr/lib/kestrova/ovrawork is $(mode_of "$helper")"
[ ! -e "$root/usr/bin/ovrawork" ] || fail "ovrawork installed on the PATH"
ldd "$helper" > "$work/ldd.log"
if grep -q "not found" "$work/ldd.log"; then show_fail "$work/ldd.log" "a library of ovrawork is not found"; fi
loaded=$(sed -n 's/^\s*libovrasupport.so => \(.*\) (0x.*/\1/p' "$work/ldd.log")
[ "$(realpath "$loaded")" = "$root/usr/lib/kestrova/libovrasupport.so" ] ||
  show_fail "$work/ldd.log" "ovrawork does not load the installed libovrasupport"

# ---- The units name the installed programs and folders; the link's agree with the
# program's own defaults, reached through /bin.
link_unit=$root/usr/lib/systemd/system/kestrova-link.service
queue_unit=$root/usr/lib/systemd/system/kestrova-queue.service
exec_start=$(sed -n 's/^ExecStart=//p' "$link_unit")
[ "$exec_start" = "/usr/bin/ovralink --config /etc/kestrova -l /var/log/kestrova/ovralink.log" ] ||
  fail "link unit starts: $exec_start"
grep -qx "ExecStart=/usr/bin/beanstalkd -l 127.0.0.1 -p 11300 -b /var/lib/kestrova/beanstalkd" "$queue_unit" ||
  fail "queue unit does not keep its binlog in the data folder"
for unit in "$link_unit" "$queue_unit"; do
  grep -qx "UMask=0007" "$unit" || fail "$unit: no UMask=0007"
done
if grep -rqF "$work" "$root/usr/lib/systemd" "$root/usr/lib/tmpfiles.d"; then fail "an installed file names the DESTDIR"; fi

"$root/bin/ovralink" --help > "$work/help.log" 2>&1 || true
help=$(squeeze < "$work/help.log")
[[ $help == *"(Default: $root/etc/kestrova)"* ]] || show_fail "$work/help.log" "ovralink's configuration folder"
[[ $help == *"Default=$root/var/log/kestrova/ovralink.log"* ]] || show_fail "$work/help.log" "ovralink's log file"
"$root/bin/ovralink-register" --help > "$work/help.log" 2>&1 || true
[[ $(squeeze < "$work/help.log") == *"(Default: $root/etc/kestrova)"* ]] ||
  show_fail "$work/help.log" "ovralink-register's configuration folder"

# ---- The accounts. Each desktop user has a home and a runtime folder of its own.
desk_groups=$desk,$kgid
for user in desk nobody; do
  uid=${!user}
  for dir in home run config tmp; do
    mkdir -p "$work/$user/$dir"
    chown "$uid:$uid" "$work/$user/$dir"
    chmod 700 "$work/$user/$dir"
  done
done
chmod 755 "$work/desk" "$work/nobody"
# as_command <user> <groups> <command>...: sets `command` to run the user's program with
# its own session's environment (each step execs the next, so a program started with
# "${command[@]}" & has $! as its process id). as: runs it.
as_command() {
  local user=$1 groups=$2
  shift 2
  local uid=${!user}
  local group_option=(--groups="$groups")
  [ -n "$groups" ] || group_option=(--clear-groups)
  command=(setpriv --reuid="$uid" --regid="$uid" "${group_option[@]}" -- env -i PATH=/usr/bin:/bin
           HOME="$work/$user/home" XDG_RUNTIME_DIR="$work/$user/run" XDG_CONFIG_HOME="$work/$user/config"
           TMPDIR="$work/$user/tmp" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb "$@")
}
as() {
  as_command "$@"
  "${command[@]}"
}
# window <pid> <name regex>: waits (at most 60 s) for a visible window of the process.
window() {
  timeout 60 xdotool search --sync --onlyvisible --all --pid "$1" --name "$2" 2> /dev/null | head -1
}
windows() { xdotool search --onlyvisible --all --pid "$1" --name "$2" 2> /dev/null | wc -l; }
# ended <pid> <seconds>: the process ended within the time (it is reaped).
ended() {
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2> /dev/null || { wait "$1" 2> /dev/null || true; return 0; }
    sleep 0.1
  done
  return 1
}

# ---- The desktop user's ovradconfig: not read-only, the files it makes belong to the
# group, and its lock and socket stay in the user's runtime folder.
as_command desk "$desk_groups" "$root/bin/ovradconfig"
"${command[@]}" > "$work/desk-gui.log" 2>&1 &
gui=$!
pids+=("$gui")
[ -n "$(window "$gui" '^Stagova$')" ] || show_fail "$work/desk-gui.log" "no main window for the desktop user"
sleep 1
[ "$(windows "$gui" 'Agent Configuration$')" = 0 ] || fail "ovradconfig is read-only for a member of the group"
if grep -q "Configuration is read-only" "$work/desk-gui.log"; then show_fail "$work/desk-gui.log" "read-only"; fi
[ "$(mode_of "$root/etc/kestrova/ovrad.conf")" = "660 $desk $kgid" ] ||
  fail "ovrad.conf made by the desktop user is $(mode_of "$root/etc/kestrova/ovrad.conf")"
[ ! -e "$root/usr/etc" ] || fail "ovradconfig made usr/etc"
ls "$work/desk/run"/ovradconfig-*.lock > /dev/null 2>&1 || fail "no lock file in the user's runtime folder"
[ -S "$(ls "$work/desk/run"/ovradconfig-* | grep -v '\.lock$' | head -1)" ] || fail "no socket in the runtime folder"
[ -z "$(find "$work/desk/tmp" -mindepth 1)" ] || fail "ovradconfig wrote into the shared temporary folder: $(ls "$work/desk/tmp")"

# A second copy of the same user is turned away...
as_command desk "$desk_groups" "$root/bin/ovradconfig"
"${command[@]}" > "$work/desk-second.log" 2>&1 &
second=$!
pids+=("$second")
box=$(window "$second" '.*') || true
[ -n "$box" ] || show_fail "$work/desk-second.log" "the second copy showed nothing"
xdotool windowfocus --sync "$box" key --clearmodifiers Return
ended "$second" 30 || fail "the second copy did not end"
grep -q "Another instance of the Stagova Config utility is already running." "$work/desk-second.log" ||
  show_fail "$work/desk-second.log" "the second copy was not turned away"
# ...another user's is not (it is not in the group, so it goes read-only).
as_command nobody "" "$root/bin/ovradconfig"
"${command[@]}" > "$work/nobody-gui.log" 2>&1 &
other=$!
pids+=("$other")
box=$(window "$other" '^Stagova Agent Configuration$') || true
[ -n "$box" ] || show_fail "$work/nobody-gui.log" "no read-only warning for a user outside the group"
xdotool windowfocus --sync "$box" key --clearmodifiers Escape
ended "$other" 30 || fail "the other user's copy did not end"
if grep -q "Another instance" "$work/nobody-gui.log"; then fail "another user's copy was turned away"; fi

# ---- The link service as its unit runs it: the unit's account, group and umask, its
# command line with the paths inside the staged root.
unit_value() { sed -n "s/^$1=//p" "$link_unit"; }
[ "$(unit_value User)" = kestrova ] && [ "$(unit_value Group)" = kestrova ] || fail "link unit account"
service_command() {
  command=(setpriv --reuid="$kuid" --regid="$kgid" --clear-groups -- env -i PATH=/usr/bin:/bin HOME=/
           sh -c 'umask "$0" && exec "$@"' "$(unit_value UMask)" "$@")
}
as_service() {
  service_command "$@"
  "${command[@]}"
}
# The service account changes the desktop user's file (as a configuration push does);
# no web server port here.
as_service sh -c 'printf "[daemon]\r\nweb_server_enabled = 0\r\n" >> "$0"' "$root/etc/kestrova/ovrad.conf" ||
  fail "the service account cannot write ovrad.conf made by the desktop user"
read -r -a unit_command <<< "$(echo " $exec_start" | sed "s# /# $root/#g")"
service_command "${unit_command[@]}"
"${command[@]}" > "$work/link.out" 2>&1 &
link=$!
pids+=("$link")
log=$root/var/log/kestrova/ovralink.log
for _ in $(seq 300); do
  grep -qF "Using configuration dir: $root/etc/kestrova/" "$log" 2> /dev/null && break
  kill -0 "$link" 2> /dev/null || break
  sleep 0.1
done
grep -qF "Using configuration dir: $root/etc/kestrova/" "$log" 2> /dev/null ||
  { cat "$work/link.out" "$log" >&2 2> /dev/null; fail "the link did not log to $log"; }
if grep -q "Unable to find" "$work/link.out" "$log"; then
  cat "$work/link.out" "$log" >&2
  fail "the link missed a configuration file"
fi
[ -e "$root/var/lib/kestrova/ovralink.lock" ] || fail "the link's instance lock is not in the data folder"
kill "$link"
ended "$link" 10 || fail "the link did not stop"
[ "$(mode_of "$log")" = "660 $kuid $kgid" ] || fail "the link's log is $(mode_of "$log")"
# The log window of the desktop user reads the link's log (same folder as the program's).
as desk "$desk_groups" head -1 "$log" > /dev/null || fail "the desktop user cannot read the link's log"
if as nobody "" head -1 "$log" > /dev/null 2>&1; then fail "a user outside the group reads the link's log"; fi

# A file the service account makes (a camera file of a configuration push) stays the
# desktop user's to change.
as_service sh -c 'printf "stream = rtsp://10.0.0.9/\r\n" > "$0"' "$root/etc/kestrova/stream.d/cam_1.conf"
[ "$(mode_of "$root/etc/kestrova/stream.d/cam_1.conf")" = "660 $kuid $kgid" ] || fail "camera file mode"
as desk "$desk_groups" sh -c 'printf "camera_id = 1\r\n" >> "$0"' "$root/etc/kestrova/stream.d/cam_1.conf" ||
  fail "the desktop user cannot change the service account's camera file"

# ---- Registration: a member of the group may write the configuration (the server
# refuses the connection here), a user outside it may not.
as desk "$desk_groups" "$root/bin/ovralink-register" -w http://127.0.0.1:9/ --plain_http -u a@example.com -p pw \
  > "$work/register.out" 2> "$work/register.err" || true
if grep -q "Insufficient access" "$work/register.err"; then show_fail "$work/register.err" "registration refused to a member"; fi
grep -q "^Registration failed." "$work/register.out" || show_fail "$work/register.out" "registration did not try the server"
as nobody "" "$root/bin/ovralink-register" -w http://127.0.0.1:9/ -u a@example.com -p pw \
  > "$work/register.out" 2> "$work/register.err" || true
grep -qx "Insufficient access.  Try running this program as root." "$work/register.err" ||
  show_fail "$work/register.err" "registration as a user outside the group"

# Its debug lines are the developer's: none of them reached the desktop user's terminal.
if grep -E "refreshing cameras|on_stackedWidget_currentChanged|Setting pages range|Hit enable finish" \
     "$work/desk-gui.log" > "$work/debug-lines.log"; then
  show_fail "$work/debug-lines.log" "ovradconfig printed debug lines"
fi
kill "$gui"
ended "$gui" 10 || fail "ovradconfig did not stop"
[ -z "$(find "$work/desk/tmp" "$work/nobody/tmp" -mindepth 1)" ] || fail "files left in the shared temporary folder"

# ---- What the service account made in the data and log folders stays where it is: a
# member of the group can neither move the queue's binlog folder aside to put its own in
# its place, nor the link's log.
for path in var/lib/kestrova/beanstalkd var/log/kestrova/ovralink.log; do
  if as desk "$desk_groups" mv "$root/$path" "$root/$path.aside" 2> /dev/null; then fail "a member moved $path aside"; fi
  if as desk "$desk_groups" rm -rf "$root/$path" 2> /dev/null || [ ! -e "$root/$path" ]; then fail "a member removed $path"; fi
done
# An install without the sticky bit let a member put a binlog folder of its own in place:
# the next install gives it, and the files in it, to the service account, closed to the
# group; a hard link the member put there to a file of the group's (the link's log) does
# not carry the change to that file.
chmod 2770 "$root/var/lib/kestrova"
log_before=$(mode_of "$root/var/log/kestrova/ovralink.log")
as desk "$desk_groups" sh -c 'umask 0 && mv "$0/beanstalkd" "$0/moved" && mkdir "$0/beanstalkd" &&
                              echo planted > "$0/beanstalkd/binlog.1" && ln "$1" "$0/beanstalkd/binlog.2"' \
  "$root/var/lib/kestrova" "$root/var/log/kestrova/ovralink.log" ||
  fail "the member could not replace the binlog folder under the old mode"
run_install > "$work/reinstall.log" 2>&1 || show_fail "$work/reinstall.log" "the reinstall after a replaced binlog folder"
check_shared_modes
[ "$(mode_of "$root/var/lib/kestrova/beanstalkd/binlog.1")" = "640 $kuid $kgid" ] ||
  fail "the member's binlog file is $(mode_of "$root/var/lib/kestrova/beanstalkd/binlog.1") after the reinstall"
[ "$(mode_of "$root/var/log/kestrova/ovralink.log")" = "$log_before" ] ||
  fail "the link's log is $(mode_of "$root/var/log/kestrova/ovralink.log") after the reinstall (was $log_before)"
grep -qF "$root/var/lib/kestrova/beanstalkd/binlog.2 has more than one link: left as it is" "$work/reinstall.log" ||
  show_fail "$work/reinstall.log" "the hard link in the binlog folder is not named"
rm "$root/var/lib/kestrova/beanstalkd/binlog.2"

# ---- The install alone (cmake --install) over an installed root leaves the account's
# folders as they are, and follows no link a member put in place of stream.d.
private=$work/private
mkdir -m 700 "$private"
as desk "$desk_groups" sh -c 'mv "$0/stream.d" "$0/stream.d.aside" && ln -s "$1" "$0/stream.d"' \
  "$root/etc/kestrova" "$private" || fail "the member could not put a link in place of stream.d"
(umask 077 && DESTDIR=$root cmake --install "$build" --prefix /) > "$work/plain.log" 2>&1 ||
  show_fail "$work/plain.log" "cmake --install over the installed root"
[ "$(stat -c %a "$private")" = 700 ] || fail "the install changed the mode of the folder a link in place of stream.d named"
grep -qF "$root/etc/kestrova/stream.d is a symbolic link" "$work/plain.log" ||
  show_fail "$work/plain.log" "the link in place of stream.d is not named"
rm "$root/etc/kestrova/stream.d"
mv "$root/etc/kestrova/stream.d.aside" "$root/etc/kestrova/stream.d"
check_shared_modes

# ---- systemd checks the units against the root, given the system's own units (the
# targets ours hang on), the queue program, the shell its readiness wait runs and the
# folder rule it applies first, as a real root has them. Symbolic links would be followed
# inside the root, so these are copies.
mkdir -p "$root/etc/systemd/system"
cp -rn /usr/lib/systemd/system "$root/usr/lib/systemd/"
cp /usr/bin/beanstalkd "$root/usr/bin/beanstalkd"
[ -e "$root/usr/bin/systemd-tmpfiles" ] || cp /usr/bin/systemd-tmpfiles "$root/usr/bin/systemd-tmpfiles"
[ -e "$root/usr/bin/bash" ] || cp /usr/bin/bash "$root/usr/bin/bash"
cp "$link_unit" "$queue_unit" "$root/etc/systemd/system/"
(cd "$root/etc/systemd/system" &&
  SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no --generators=no --root="$root" \
    kestrova-link.service kestrova-queue.service) > "$work/verify.log" 2>&1 ||
  show_fail "$work/verify.log" "systemd-analyze verify"
if grep -v "^$" "$work/verify.log" | grep -q .; then show_fail "$work/verify.log" "systemd-analyze verify reported problems"; fi
# Confined as Debian's daemons: systemd rates each unit's exposure at most 4.0 (of 10).
for unit in kestrova-link.service kestrova-queue.service; do
  systemd-analyze security --offline=yes --root="$root" --no-pager "$unit" > "$work/security.log" 2>&1 || true
  level=$(sed -n "s/^→ Overall exposure level for $unit: \([0-9.]*\) .*/\1/p" "$work/security.log")
  [ -n "$level" ] || show_fail "$work/security.log" "no exposure level for $unit"
  awk -v level="$level" 'BEGIN { exit !(level <= 4.0) }' ||
    show_fail "$work/security.log" "$unit is rated $level, above 4.0"
  echo "exposure of $unit: $level"
done

# ---- The polkit rule grants exactly the three services' verbs to the group.
if command -v node > /dev/null; then
  node "$rule_check" "$root/usr/share/polkit-1/rules.d/50-kestrova.rules" || fail "polkit rule decisions"
else
  echo "note: node not installed, the polkit rule's decisions were not evaluated"
fi
echo "1 passed, 0 failed"
