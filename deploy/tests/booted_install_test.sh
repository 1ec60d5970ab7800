#!/usr/bin/env bash
# The README's install (scripts/install-system) on a booted Debian root, as an
# administrator runs it: this machine's own root under a throw-away layer (nothing of the
# machine changes), booted with systemd in a container. A first install enables and
# starts the units; a desktop user of the group turns the link's auto-start off through
# pkexec, as ovradconfig does; a reinstall with a changed program keeps that choice,
# restarts the running link on the new program and says so; with the queue's server
# removed, the install installs it again or stops naming it.
# Arguments: <build dir> <install script>
set -euo pipefail
build=$1
install_system=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root: mounts and boots a container"
  exit 77
fi
if ! command -v systemd-nspawn > /dev/null; then
  echo "systemd-nspawn is not installed (systemd-container, scripts/install-deps)"
  exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
show_fail() { cat "$1" >&2; fail "${*:2}"; }

# The layer and its mounts live in a private mount namespace of their own: they go with it.
if [ -z "${KESTROVA_BOOTED_INSIDE:-}" ]; then
  if ! unshare -m true 2> /dev/null; then
    echo "this machine allows no private mount namespace"
    exit 77
  fi
  exec env KESTROVA_BOOTED_INSIDE=1 unshare -m --propagation private bash ${KESTROVA_TRACE:+-x} "$0" "$@"
fi

repo=$(cd "$(dirname "$install_system")/.." && pwd)
work=$(mktemp -d)
container=
cleanup() {
  if [ -n "$container" ] && kill -0 "$container" 2> /dev/null; then
    kill -TERM "$container" 2> /dev/null || true
    for _ in $(seq 300); do kill -0 "$container" 2> /dev/null || break; sleep 0.1; done
    kill -KILL "$container" 2> /dev/null || true
  fi
  wait 2> /dev/null || true
  umount -R "$work/layer" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# This machine's root, read-only below a writable memory layer.
mkdir "$work/layer"
mount -t tmpfs -o size=4g,mode=755 tmpfs "$work/layer"
mkdir "$work/layer/upper" "$work/layer/work" "$work/layer/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$work/layer/root" ||
  { echo "overlay file systems cannot be mounted here"; exit 77; }
# Booted by systemd as a container: the same programs, a network of its own (nothing
# reaches out), the scripts and the build (where the install keeps its staged files) at
# their own paths.
systemd-nspawn --quiet --boot --directory="$work/layer/root" --machine="kestrova-install-$$" \
  --private-network --register=no --keep-unit --link-journal=no \
  --bind-ro="$repo" --bind="$build" > "$work/console.log" 2>&1 < /dev/null &
container=$!
# Its init is the container's one process whose parent is systemd-nspawn.
init=
for _ in $(seq 300); do
  init=$(pgrep -P "$container" | head -1) || true
  [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2> /dev/null)" = systemd ] && break
  kill -0 "$container" 2> /dev/null || show_fail "$work/console.log" "the container did not start"
  sleep 0.1
done
[ -n "$init" ] || show_fail "$work/console.log" "no init in the container"
inside() { nsenter --target "$init" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# Booted: "running", or "degraded" where some unit of this machine cannot run in a container
# (asked again while systemd does not answer yet, at most 180 s in all).
state=
deadline=$((SECONDS + 180))
while [ $SECONDS -lt $deadline ]; do
  state=$(timeout $((deadline - SECONDS)) nsenter --target "$init" --all -- systemctl is-system-running --wait \
          2> /dev/null) || true
  [[ $state == @(running|degraded|maintenance|stopping) ]] && break
  kill -0 "$container" 2> /dev/null || show_fail "$work/console.log" "the container stopped"
  sleep 0.2
done
[[ $state == @(running|degraded) ]] || show_fail "$work/console.log" "the container did not boot ($state)"

run_install() {
  inside env KESTROVA_BUILD_DIR="$build" timeout 300 bash "$install_system" alice > "$work/$1.log" 2>&1
}
# active_pid <unit>: the unit's main process once it is active (at most 60 s), else "".
active_pid() {
  local pid
  for _ in $(seq 600); do
    if inside systemctl is-active --quiet "$1"; then
      pid=$(inside systemctl show --property=MainPID --value "$1")
      [ "${pid:-0}" != 0 ] && { echo "$pid"; return; }
    fi
    sleep 0.1
  done
}
# The link runs with a configuration of its own that reaches no server.
inside sh -c 'mkdir -p /etc/kestrova && printf "[daemon]\r\nweb_server_enabled = 0\r\nwebsockets_enabled = 0\r\n" > /etc/kestrova/ovrad.conf'
inside useradd --create-home alice

# ---- The first install enables and starts the units.
run_install first || show_fail "$work/first.log" "the first install failed"
grep -qx "install-system: enabled kestrova-queue.service kestrova-link.service (first install)" "$work/first.log" ||
  show_fail "$work/first.log" "the first install did not enable the units"
for unit in kestrova-queue.service kestrova-link.service; do
  inside systemctl is-enabled --quiet "$unit" || fail "$unit is not enabled after the first install"
  [ -n "$(active_pid "$unit")" ] || { inside systemctl status "$unit" >&2 || true; fail "$unit did not start"; }
done
if inside systemctl is-enabled --quiet beanstalkd.service; then fail "the distribution's beanstalkd.service is enabled"; fi
# The state read of the programs' service control tells the agent's unit, which this
# install has not, from a stopped one, and a running unit as running.
states=$(inside systemctl show --property=LoadState --property=ActiveState kestrova-agent.service kestrova-link.service)
[[ $states == *LoadState=not-found* ]] || fail "the missing agent's unit does not read as not found: $states"
[[ $(inside systemctl show --property=LoadState --property=ActiveState kestrova-link.service) == \
   *LoadState=loaded*ActiveState=active* ]] || fail "the running link does not read as loaded and active"

# ---- alice turns the link's auto-start off, as ovradconfig does.
inside runuser -u alice -- pkexec systemctl disable kestrova-link.service > "$work/pkexec.log" 2>&1 ||
  show_fail "$work/pkexec.log" "pkexec systemctl disable as alice"
if inside systemctl is-enabled --quiet kestrova-link.service; then fail "alice's disable did not take"; fi

# ---- A reinstall with a changed program: the choice is kept, the running link is
# restarted on the new program, and the install says so.
old_link=$(active_pid kestrova-link.service)
old_queue=$(active_pid kestrova-queue.service)
[ -n "$old_link" ] || fail "the link is not running before the reinstall"
inside touch --date=2001-01-01 /usr/bin/ovralink
run_install reinstall || show_fail "$work/reinstall.log" "the reinstall failed"
if inside systemctl is-enabled --quiet kestrova-link.service; then
  show_fail "$work/reinstall.log" "the reinstall enabled kestrova-link.service again"
fi
inside systemctl is-enabled --quiet kestrova-queue.service || fail "the reinstall disabled the queue"
grep -qx "install-system: restarted kestrova-link.service: it was running what this install replaced" "$work/reinstall.log" ||
  show_fail "$work/reinstall.log" "the reinstall did not say it restarted the link"
new_link=$(active_pid kestrova-link.service)
[ -n "$new_link" ] && [ "$new_link" != "$old_link" ] || fail "the link was not restarted ($old_link, now ${new_link:-none})"
exe=$(inside readlink "/proc/$new_link/exe")
[ "$exe" = /usr/bin/ovralink ] || fail "the restarted link runs $exe"
# The queue's files did not change: it keeps running.
[ "$(active_pid kestrova-queue.service)" = "$old_queue" ] || fail "the queue was restarted with nothing changed"

# ---- Without the queue's server, the install puts it back or stops, naming it.
inside dpkg --remove --force-depends beanstalkd > "$work/dpkg.log" 2>&1 || show_fail "$work/dpkg.log" "removing beanstalkd"
if run_install without-queue; then
  inside dpkg-query --show --showformat='${Status}' beanstalkd 2> /dev/null | grep -q " installed$" ||
    show_fail "$work/without-queue.log" "the install went through without beanstalkd"
  queue="installed again"
else
  grep -q "install-system: could not install beanstalkd, which the installed programs need (nothing was changed)" \
    "$work/without-queue.log" || show_fail "$work/without-queue.log" "the missing beanstalkd is not named"
  queue="named"
fi
echo "booted install: every check passed (the removed beanstalkd was $queue)"
