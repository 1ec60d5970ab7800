#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR under a prefix and checks the result.
# Arguments: <build dir> <polkit rule check script>
set -euo pipefail
build=$1
rule_check=$2
prefix=/opt/kestrova
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$root cmake --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
tree=$root$prefix

# The folder tree and the files a deployment needs.
for path in bin/ovralink lib/libovrastream.so lib/libovrasupport.so lib/libkestrova.so etc/kestrova/kestrova.conf \
            etc/kestrova/stream.d usr/share/kestrova/runtime_data var/lib/kestrova var/log \
            usr/lib/systemd/system/kestrova-link.service usr/lib/systemd/system/kestrova-queue.service \
            usr/lib/sysusers.d/kestrova.conf usr/lib/tmpfiles.d/kestrova.conf \
            usr/share/polkit-1/rules.d/50-kestrova.rules; do
  [ -e "$tree/$path" ] || fail "$path not installed"
done

# The units name the installed program and data folder under the prefix, never the DESTDIR.
grep -qx "ExecStart=$prefix/bin/ovralink -f --config $prefix/etc/kestrova" \
  "$tree/usr/lib/systemd/system/kestrova-link.service" || fail "link unit does not start $prefix/bin/ovralink"
grep -qx "ExecStart=/usr/bin/beanstalkd -l 127.0.0.1 -p 11300 -b $prefix/var/lib/kestrova/beanstalkd" \
  "$tree/usr/lib/systemd/system/kestrova-queue.service" || fail "queue unit does not keep its binlog in the data folder"
if grep -rq "$work" "$tree/usr/lib"; then fail "an installed file names the DESTDIR"; fi

# systemd checks the units against a root that holds the installed tree at its real
# prefix: that root is the DESTDIR, given the system's own units (the targets ours hang
# on) and the queue program, as a real root has them. Symbolic links would be followed
# inside the root, so these are copies.
mkdir -p "$root/usr/bin" "$root/usr/lib/systemd" "$root/etc/systemd/system"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
cp /usr/bin/beanstalkd "$root/usr/bin/beanstalkd"
cp "$tree"/usr/lib/systemd/system/kestrova-*.service "$root/etc/systemd/system/"
(cd "$root/etc/systemd/system" &&
  SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no --generators=no --root="$root" \
    kestrova-link.service kestrova-queue.service) > "$work/verify.log" 2>&1 || {
  cat "$work/verify.log"; fail "systemd-analyze verify"; }
if grep -v "^$" "$work/verify.log" | grep -q .; then
  cat "$work/verify.log"
  fail "systemd-analyze verify reported problems"
fi

# The installed program starts from the installed tree with the installed libraries.
ldd "$tree/bin/ovralink" > "$work/ldd.log"
if grep -q "not found" "$work/ldd.log"; then cat "$work/ldd.log"; fail "a library of ovralink is not found"; fi
grep -q "libovrastream.so => $tree/bin/../lib/libovrastream.so" "$work/ldd.log" ||
  { cat "$work/ldd.log"; fail "ovralink does not load the installed libovrastream"; }
set +e
"$tree/bin/ovralink" --help > "$work/help.log" 2>&1
rc=$?
set -e
[ $rc -le 1 ] || { cat "$work/help.log"; fail "ovralink --help exited with $rc"; }
grep -q "Kestrova Link Daemon" "$work/help.log" || { cat "$work/help.log"; fail "no help text"; }
grep -q -- "$tree/bin/../etc/kestrova" "$work/help.log" || fail "help does not show the installed configuration folder"

# The polkit rule lands where polkit reads it when the prefix is "/", and grants exactly
# the three services' five verbs to the group.
[ -f "$root$prefix/usr/share/polkit-1/rules.d/50-kestrova.rules" ] || fail "polkit rule path"
if command -v node > /dev/null; then
  node "$rule_check" "$tree/usr/share/polkit-1/rules.d/50-kestrova.rules" || fail "polkit rule decisions"
else
  echo "note: node not installed, the polkit rule's decisions were not evaluated"
fi
echo "1 passed, 0 failed"
