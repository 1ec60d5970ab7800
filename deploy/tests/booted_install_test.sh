#!/usr/bin/env bash
# The install of docs/install.md (scripts/install-system) on a booted Debian root, as an
# administrator runs it: this machine's own root under a throw-away layer (nothing of the
# machine changes), booted with systemd in a container. Without cmake the install changes
# nothing; after `cmake --install` it enables the units once and starts them; the link is
# active only once its API serves, and with its port taken it fails and is restarted
# until the port is free; both units run confined, and still do all they do (the queue's
# binlog, the link's log, lock and configuration writes, the agent's restart through
# polkit); polkit gives the service account the agent's start, stop and restart and nothing
# else, and a desktop user of the group the services' verbs; a desktop user of the group
# turns the link's auto-start off through pkexec, as ovradconfig does; reinstalls with a changed program keep that choice, restart the
# running link on the new program and say so; a queue stopped and disabled stays so at a
# reinstall and at the link's start; with the queue's server removed, the
# install installs it again or stops naming it. The link's log: a folder, link, pipe or
# hard link given with -l is left as it is outside the account's log folder and a member's
# plant replaced in it (root's link and the account's), logrotate's recipe with the link
# running and stopped, long lines under a small file size limit, a log folder removed
# while the link runs; the queue makes a removed data folder as the install does; a purge
# with root's program's helper running as the account finishes.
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

# The logrotate snippet docs/install.md gives administrators for the link's log, taken
# from the page as it stands: the log's life below runs exactly that one.
logrotate_snippet=$work/kestrova-logrotate.conf
awk '/^    \/var\/log\/kestrova\/ovralink\.log \{$/ { on = 1 } on { print substr($0, 5) } on && /^    \}$/ { exit }' \
  "$repo/docs/install.md" > "$logrotate_snippet"
[ "$(tail -n 1 "$logrotate_snippet")" = "}" ] ||
  fail "docs/install.md gives no logrotate snippet for /var/log/kestrova/ovralink.log (an indented block from its name to its closing brace)"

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
# The link's API answers on 127.0.0.1:8355: the HTTP status of its fixed picture, "000"
# when nothing answers.
api() { inside curl -s -o /dev/null --max-time 10 -w '%{http_code}' http://127.0.0.1:8355/testovraimg.gif || true; }
# unit_state <unit>: "ActiveState Result".
unit_state() {
  echo "$(inside systemctl show --property=ActiveState --value "$1") $(inside systemctl show --property=Result --value "$1")"
}
# hold_port <unit> <port>: another program (a unit of its own) listens on 127.0.0.1:<port>
# until the unit is stopped. False when it does not listen within 60 s (a busy machine may
# take a while to start it: the port itself is waited for).
hold_port() {
  inside systemd-run --quiet --unit="$1" python3 -c 'import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
time.sleep(600)' "$2" || return 1
  for _ in $(seq 600); do inside sh -c "ss -ltn | grep -q '127.0.0.1:$2 '" && return 0; sleep 0.1; done
  return 1
}
inside useradd --create-home alice

# ---- Without cmake the install names it and changes nothing.
inside sh -c 'mkdir /run/nocmake && for tool in /usr/bin/* /usr/sbin/*; do
                case ${tool##*/} in cmake) continue ;; esac
                [ -e "/run/nocmake/${tool##*/}" ] || ln -s "$tool" "/run/nocmake/${tool##*/}"
              done'
queue_before=$(inside systemctl is-enabled beanstalkd.service 2> /dev/null || true)/$(inside systemctl is-active beanstalkd.service 2> /dev/null || true)
packages_before=$(inside dpkg-query --show --showformat='${Package} ${Status}\n' | md5sum)
if inside env PATH=/run/nocmake KESTROVA_BUILD_DIR="$build" timeout 300 /run/nocmake/bash "$install_system" alice \
   > "$work/nocmake.log" 2>&1; then
  show_fail "$work/nocmake.log" "the install went through without cmake"
fi
grep -qx "install-system: the install needs cmake, which this system lacks (Debian packages: cmake) (nothing was changed)" \
  "$work/nocmake.log" || show_fail "$work/nocmake.log" "the missing cmake is not named"
[ "$(inside systemctl is-enabled beanstalkd.service 2> /dev/null || true)/$(inside systemctl is-active beanstalkd.service 2> /dev/null || true)" = "$queue_before" ] ||
  fail "the refused install changed the distribution's beanstalkd.service ($queue_before before)"
[ "$(inside dpkg-query --show --showformat='${Package} ${Status}\n' | md5sum)" = "$packages_before" ] ||
  fail "the refused install changed the packages"
if inside getent passwd kestrova > /dev/null || inside test -e /usr/lib/systemd/system/kestrova-link.service; then
  fail "the refused install changed the system"
fi

# ---- `cmake --install` first, then the install: the units it finds, which it has not
# enabled before, are enabled (once) and started; on this fresh system, without an
# ovrad.conf, the link is left stopped, and the install says why and succeeds.
inside sh -c "cmake --install '$build' --prefix / > /dev/null" || fail "cmake --install in the booted root"
run_install first || { inside journalctl -u kestrova-queue.service --no-pager | tail -20 >&2; inside systemctl cat kestrova-queue.service | grep ExecStartPost >&2; show_fail "$work/first.log" "the first install failed"; }
grep -qx "install-system: enabled kestrova-queue.service kestrova-link.service (once: from now on their enable state is left as the administrator sets it)" "$work/first.log" ||
  show_fail "$work/first.log" "the first install did not enable the units"
grep -qx "install-system: left kestrova-link.service stopped: there is no /etc/kestrova/ovrad.conf yet (ovradconfig's first run makes it, and its wizard starts the services; or put one there and run systemctl start kestrova-link.service)" \
  "$work/first.log" || show_fail "$work/first.log" "the first install did not say why the link waits"
# The link serves its API on the loopback and reaches no server.
inside sh -c 'printf "[daemon]\r\nweb_server_enabled = 1\r\nweb_service_bind_address = 127.0.0.1\r\nwebsockets_enabled = 0\r\n" > /etc/kestrova/ovrad.conf'
inside systemctl start kestrova-link.service || fail "the link did not start with its ovrad.conf"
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

# Active means serving: the start the install waited for ended once the API answered.
[ "$(api)" = 200 ] || fail "the link is active but its API does not answer ($(api))"

# ---- polkit, as polkitd decides it (pkcheck for a process of each account): the service
# account may start, stop and restart the agent's unit, which the link does on the web
# server's request, and nothing else; alice, a desktop user of the group, keeps the verbs
# ovradconfig uses on the three units.
as_account() { inside sh -c "setpriv --reuid=$1 --regid=$1 --init-groups sleep 600 > /dev/null 2>&1 & echo \$!"; }
account_pid=$(as_account kestrova)
desktop_pid=$(as_account alice)
[ -n "$account_pid" ] && [ -n "$desktop_pid" ] || fail "no process of the service account or of alice"
# pkcheck_status <pid> <action> [<detail> <value>]...: 0 authorized, 1 not, 2 only after authentication.
pkcheck_status() {
  local pid=$1 action=$2 details=()
  shift 2
  while [ $# -ge 2 ]; do details+=(--detail "$1" "$2"); shift 2; done
  local status=0
  inside pkcheck --action-id "$action" --process "$pid" "${details[@]}" > /dev/null 2>&1 || status=$?
  echo "$status"
}
for unit in kestrova-agent.service kestrova-link.service kestrova-queue.service ssh.service; do
  for verb in start stop restart try-restart reload reload-or-restart; do
    want=1
    [ "$unit" = kestrova-agent.service ] && [[ $verb == @(start|stop|restart) ]] && want=0
    got=$(pkcheck_status "$account_pid" org.freedesktop.systemd1.manage-units unit "$unit" verb "$verb")
    [ "$got" = "$want" ] || fail "polkit answers $got (want $want) to the service account's $verb of $unit"
  done
done
for action in org.freedesktop.systemd1.manage-unit-files org.freedesktop.systemd1.reload-daemon; do
  [ "$(pkcheck_status "$account_pid" "$action")" = 1 ] || fail "polkit grants the service account $action"
done
[ "$(pkcheck_status "$account_pid" org.freedesktop.policykit.exec program /usr/bin/systemctl \
     command_line "/usr/bin/systemctl restart kestrova-agent.service")" = 1 ] ||
  fail "polkit lets the service account run systemctl through pkexec"
for check in "kestrova-link.service start 0" "kestrova-agent.service stop 0" "kestrova-queue.service try-restart 0" \
             "ssh.service restart x"; do
  set -- $check
  got=$(pkcheck_status "$desktop_pid" org.freedesktop.systemd1.manage-units unit "$1" verb "$2")
  if [ "$3" = 0 ]; then [ "$got" = 0 ] || fail "polkit refuses alice the $2 of $1 ($got)"
  else [ "$got" != 0 ] || fail "polkit grants alice the $2 of $1"; fi
done
inside kill "$account_pid" "$desktop_pid" 2> /dev/null || true

# ---- Confined: systemd rates both units at most 4.0, and they still do all they do.
for unit in kestrova-link.service kestrova-queue.service; do
  level=$(inside systemd-analyze security --no-pager "$unit" 2>&1 | sed -n "s/^→ Overall exposure level for $unit: \([0-9.]*\) .*/\1/p")
  [ -n "$level" ] && awk -v level="$level" 'BEGIN { exit !(level <= 4.0) }' || fail "$unit is rated ${level:-nothing}"
  echo "systemd-analyze security rates $unit $level"
done
# The queue keeps a job in its binlog over a restart.
queue() {
  inside timeout 10 bash -c 'exec 3<> /dev/tcp/127.0.0.1/11300 && printf "$0" >&3 && IFS= read -r line <&3 && echo "$line"' "$1" ||
    true
}
[[ $(queue 'put 0 0 120 5\r\nhello\r\n') == "INSERTED "* ]] || fail "the queue took no job"
# Started means listening: a client right after each restart is served, never refused.
# (three: systemd refuses a sixth start within 10 s)
for round in 1 2 3; do
  inside systemctl restart kestrova-queue.service || { inside journalctl -u kestrova-queue.service --no-pager | tail -20 >&2; fail "the queue did not start again"; }
  # (the reply read whole, the job's bytes too: a client that leaves part of a reply unread
  # is reset, which beanstalkd says in its journal)
  [[ $(inside timeout 10 bash -c 'exec 3<> /dev/tcp/127.0.0.1/11300 && printf "peek-ready\r\n" >&3 && IFS= read -r line <&3 &&
                       set -- $line && IFS= read -r -N $(( ${3%$'"'"'\r'"'"'} + 2 )) job <&3 && echo "$line"' 2>&1) == "FOUND "* ]] ||
    fail "a client right after restart $round of the queue was not served (or the job was lost over it: no binlog)"
done
# The plate and clip stores of a configuration that names none (as the install left
# ovrad.conf): what the installed defaults name, written by the kestrova account as the
# agent writes them; the confined link serves a stored plate.
inside ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=320x240:rate=10 -frames:v 10 \
  -c:v libx264 -pix_fmt yuv420p /srv/clip.mp4 || fail "making a clip"
default_store() {
  inside sed -n "s/^$1 = //p" /usr/share/kestrova/config/ovrad.defaults.conf | tr -d '\r'
}
plates=$(default_store store_plates_location)
video=$(default_store store_video_location)
[ -n "$plates" ] && [ -n "$video" ] || fail "the installed defaults name no stores"
inside runuser -u kestrova -- "$build/bin/link_store_writer" "$plates" "$video" /srv/clip.mp4 --once \
  < /dev/null > /dev/null || fail "seeding the default stores ($plates, $video) as the kestrova account"
inside systemctl restart kestrova-link.service || fail "the link did not start again"
picture=$(inside curl -s -o /dev/null --max-time 10 -w '%{http_code} %{content_type}' \
          http://127.0.0.1:8355/img/5f0c2a1e-7b3d-4c11-9e2a-000000000001.jpg || true)
[ "$picture" = "200 image/jpeg" ] ||
  fail "the confined link with the default stores ($plates, $video) does not serve a stored plate ($picture)"
# The plate and clip stores the agent writes, in a folder of the administrator's choosing
# outside the link's writable ones: the confined link serves what is in them.
inside sh -c "mkdir -p /srv/kestrova-stores && chown kestrova:kestrova /srv/kestrova-stores &&
              runuser -u kestrova -- '$build/bin/link_store_writer' /srv/kestrova-stores/plates \
                     /srv/kestrova-stores/video /srv/clip.mp4 --once < /dev/null > /dev/null" ||
  fail "seeding the stores as the kestrova account"
inside sh -c 'printf "store_plates_location = /srv/kestrova-stores/plates\r\nstore_video_location = /srv/kestrova-stores/video\r\n" >> /etc/kestrova/ovrad.conf'
inside systemctl restart kestrova-link.service || fail "the link did not start again with the stores"
[ "$(api)" = 200 ] || fail "the link restarted with the stores does not serve"
picture=$(inside curl -s -o /dev/null --max-time 10 -w '%{http_code} %{content_type}' \
          http://127.0.0.1:8355/img/5f0c2a1e-7b3d-4c11-9e2a-000000000001.jpg || true)
[ "$picture" = "200 image/jpeg" ] || fail "the confined link does not serve a stored picture ($picture)"
inside sh -c 'curl -s --fail --max-time 10 -o /run/served.mp4 http://127.0.0.1:8355/video/get/agent0-7-1700000011000.mp4 &&
              cmp -s /run/served.mp4 /srv/clip.mp4' || fail "the confined link does not serve a stored clip as it was stored"
# The link's log and lock.
inside grep -q "Using configuration dir: /etc/kestrova/" /var/log/kestrova/ovralink.log || fail "the link wrote no log"
inside test -f /var/lib/kestrova/ovralink.lock || fail "the link has no lock"
# What else the link does, under its own unit's confinement and account: write the
# configuration (a push), data and log folders and nothing else, see no home folder, and
# restart the agent (here a stand-in) through systemd and polkit.
inside sh -c 'printf "[Service]\nExecStart=/bin/sleep infinity\n" > /run/systemd/system/kestrova-agent.service
              cat > /run/kestrova-probe.sh << "END"
set -e
for folder in /etc/kestrova /etc/kestrova/stream.d /var/lib/kestrova /var/log/kestrova; do
  touch "$folder/.probe" && rm "$folder/.probe"
done
if touch /usr/lib/kestrova/.probe 2> /dev/null; then echo "wrote /usr/lib/kestrova"; exit 1; fi
if [ -e /home/alice ]; then echo "sees /home/alice"; exit 1; fi
systemctl restart kestrova-agent.service
END
              { echo "[Service]"; echo Type=oneshot; echo ExecStart=/bin/sh /run/kestrova-probe.sh
                systemctl cat kestrova-link.service | sed -n "/^\[Service\]/,/^\[/p" |
                  grep -v "^\(\[\|Type=\|ExecStart=\|Restart\)"; } > /run/systemd/system/kestrova-probe.service
              systemctl daemon-reload && systemctl start kestrova-agent.service'
agent_before=$(active_pid kestrova-agent.service)
inside systemctl start kestrova-probe.service > "$work/probe.log" 2>&1 ||
  { inside journalctl -u kestrova-probe.service --no-pager >> "$work/probe.log" 2>&1 || true
    show_fail "$work/probe.log" "the link's confinement keeps it from what it does"; }
agent_after=$(active_pid kestrova-agent.service)
[ -n "$agent_after" ] && [ "$agent_after" != "$agent_before" ] || fail "the confined restart did not restart the agent"
inside sh -c 'systemctl stop kestrova-agent.service &&
              rm /run/systemd/system/kestrova-agent.service /run/systemd/system/kestrova-probe.service &&
              systemctl daemon-reload'

# ---- With its port taken the link cannot serve: it is not active, its start fails, and
# systemd starts it again until the port is free.
inside systemctl stop kestrova-link.service
for _ in $(seq 100); do [ "$(api)" = 000 ] && break; sleep 0.1; done
hold_port kestrova-port-holder 8355 ||
  { inside systemctl status kestrova-port-holder.service >&2 || true; fail "the port holder does not listen"; }
if inside timeout 60 systemctl start kestrova-link.service > "$work/held.log" 2>&1; then
  show_fail "$work/held.log" "the link started without its API"
fi
# Not active, and ended by the API that could not start (by the time systemd is asked, it
# may be waiting to start the link again, or starting it again).
state=$(unit_state kestrova-link.service)
[[ $state == @(activating|failed)" "* ]] || fail "the link without its API reads $state"
inside grep -q "The local HTTP API could not be started.  Exiting." /var/log/kestrova/ovralink.log ||
  fail "the link did not end for its API ($state)"
# libgcrypt (which FFmpeg's SSH support loads) cannot lock memory in this container (no
# CAP_IPC_LOCK) and says "Warning: using insecure memory!" at each start: the link says
# what that means, in words, once a start.
inside journalctl -u kestrova-link.service --no-pager -o cat > "$work/journal-all.log" 2>&1 || true
starts=$(grep -cx "Warning: using insecure memory!" "$work/journal-all.log" || true)
if [ "$starts" -gt 0 ]; then
  [ "$(grep -c "This system lets no memory be locked (.*): libgcrypt, which FFmpeg's SSH support loads, said" \
       "$work/journal-all.log")" -ge "$starts" ] || show_fail "$work/journal-all.log" "the insecure memory warning is not explained"
fi
# Why is where `systemctl status` looks: the journal names the port, as an error.
inside journalctl -u kestrova-link.service -p err --no-pager -o cat > "$work/journal.log" 2>&1 || true
grep -q "web server could not be started on 127.0.0.1:8355: " "$work/journal.log" ||
  show_fail "$work/journal.log" "the link's journal does not name the port it could not take"
# And `systemctl status`, where systemctl start and the install send the administrator,
# shows it when it is asked while the link fails and is started again (the unit's status
# text, which the link sets before it exits; systemd clears it at each new start, and the
# new run says it again within a fraction of a second): sampled every 0.5 s for 30 s, it
# says why in at least 54 of the 60 samples. A sample taken while the new run is still
# starting ("activating (start)", which is what it is) is not counted against it: on a
# loaded machine that window grows, and the status says truly what is going on; at least
# 40 samples must be taken between runs.
status_samples() {
  local unit=$1 reason=$2 missed=0 starting=0
  for _ in $(seq 60); do
    inside systemctl status --no-pager --full "$unit" > "$work/status.log" 2>&1 || true
    if ! grep -qF "$reason" "$work/status.log"; then
      if grep -q '^ *Active: activating (start)' "$work/status.log"; then
        starting=$((starting + 1))
      else
        missed=$((missed + 1))
        cp "$work/status.log" "$work/status-missed.log"
      fi
    fi
    sleep 0.5
  done
  [ "$missed" -le 6 ] || show_fail "$work/status-missed.log" "systemctl status $unit did not say why in $missed of 60 samples"
  [ $((60 - starting)) -ge 40 ] || fail "systemctl status $unit was starting in $starting of 60 samples"
  echo "systemctl status $unit said why in $((60 - missed - starting)) of 60 samples ($starting while starting)"
}
status_samples kestrova-link.service \
  "Status: \"Exited: web server could not be started on 127.0.0.1:8355: cannot listen on 127.0.0.1:8355: Address already in use\""
inside systemctl stop kestrova-port-holder.service
link_up=
for _ in $(seq 600); do
  [ "$(inside systemctl is-active kestrova-link.service || true)" = active ] && { link_up=yes; break; }
  sleep 0.1
done
[ -n "$link_up" ] || fail "the link was not started again once the port was free ($(unit_state kestrova-link.service))"
[ "$(api)" = 200 ] || fail "the link started again does not serve"
# ---- The queue with its port taken: it fails, `systemctl status` says why while systemd
# starts it again, and it serves once the port is free.
inside systemctl stop kestrova-queue.service
hold_port kestrova-queue-port-holder 11300 ||
  { inside systemctl status kestrova-queue-port-holder.service >&2 || true; fail "the queue's port holder does not listen"; }
if inside timeout 60 systemctl start kestrova-queue.service > "$work/queue-held.log" 2>&1; then
  show_fail "$work/queue-held.log" "the queue started without its port"
fi
status_samples kestrova-queue.service "Status: \"Exited: 127.0.0.1:11300 is taken by another program\""
inside systemctl stop kestrova-queue-port-holder.service
[ -n "$(active_pid kestrova-queue.service)" ] ||
  { inside systemctl status kestrova-queue.service >&2 || true; fail "the queue was not started again once its port was free"; }
# ---- The link started by hand. A member's own link beside the service cannot open the
# service's lock: it stops, saying so.
if inside runuser -u alice -- timeout 60 /usr/bin/ovralink -f > "$work/member-link.log" 2>&1; then
  show_fail "$work/member-link.log" "a member's link ran beside the service"
fi
grep -q "Unable to open the instance lock file /var/lib/kestrova/ovralink.lock: Permission denied" "$work/member-link.log" ||
  show_fail "$work/member-link.log" "a member's link beside the service did not say why it stopped"
inside systemctl stop kestrova-link.service
# Root's link whose data folder's owner has no account, or told to log into a file of
# root's: it stops, saying why, and root's file stays root's.
inside sh -c 'printf "root only\n" > /root/secret && chmod 600 /root/secret'
for case in "owner:Started as root, the link cannot run as the service account: the owner of the data folder /var/lib/kestrova (user id 4242) has no entry in the user database" \
            "log:Started as root, the link cannot hand its log file /root/secret to kestrova"; do
  [ "${case%%:*}" = owner ] && inside chown 4242 /var/lib/kestrova
  args=(); [ "${case%%:*}" = log ] && args=(-l /root/secret)
  if inside timeout 60 /usr/bin/ovralink "${args[@]}" > "$work/root-link.log" 2>&1; then
    show_fail "$work/root-link.log" "root's link ran on (${case%%:*})"
  fi
  grep -qF "${case#*:}" "$work/root-link.log" || show_fail "$work/root-link.log" "root's link did not say why it stopped"
  inside chown kestrova:kestrova /var/lib/kestrova
done
[ "$(inside stat -c '%U %a' /root/secret)" = "root 600" ] || fail "root's file named as the log is $(inside stat -c '%U %a' /root/secret)"
[ "$(inside cat /root/secret)" = "root only" ] || fail "root's file named as the log was written to"
# A new file in a folder of root's: the link makes it, hands it to the account and runs.
inside systemd-run --quiet --unit=kestrova-new-log /usr/bin/ovralink -l /root/newlog.log
for _ in $(seq 300); do [ "$(api)" = 200 ] && break; sleep 0.1; done
[ "$(api)" = 200 ] || { inside journalctl -u kestrova-new-log --no-pager >&2 || true; fail "root's link with a new log file in /root does not serve"; }
[ "$(inside stat -c '%U %a' /root/newlog.log)" = "kestrova 660" ] ||
  fail "the new log file in /root is $(inside stat -c '%U %a' /root/newlog.log)"
inside grep -q "Started as root: runs as kestrova" /root/newlog.log || fail "root's link wrote no log into its new file"
inside systemctl stop kestrova-new-log
# A name given with -l that something else takes. In a folder of root's (or the log folder
# itself, given as the file) it is someone's own: root's link and the account's leave it
# as it is (nothing removed, made or written) and say why. In the account's own log folder
# a member's plant is replaced by the log's file. (Each link then stops at its API's port,
# held meanwhile.)
hold_port kestrova-l-port-holder 8355 || fail "the port holder for the -l runs does not listen"
inside sh -c 'printf "the administrator\047s\n" > /srv/target.log && mkdir /srv/emptydir && ln -s /srv/target.log /srv/ovl.log &&
              mkfifo /srv/fifo && ln /srv/target.log /srv/hard.log && mkdir -m 700 /srv/rootdir'
# The log folder as the install leaves it before a first log: empty.
inside sh -c "mkdir /run/logs-aside && mv /var/log/kestrova/* /run/logs-aside/"
entries() { inside stat -c '%n %F %U %a %i %h' /srv/target.log /srv/emptydir /srv/ovl.log /srv/fifo /srv/hard.log \
              /srv/rootdir /var/log/kestrova; inside readlink /srv/ovl.log; inside cat /srv/target.log; inside ls -A /srv/emptydir /var/log/kestrova; }
entries_before=$(entries)
for case in "root /srv/emptydir a folder" "root /srv/ovl.log a symbolic link" "root /srv/fifo a named pipe" \
            "root /srv/hard.log a file with more than one link (a hard link)" "root /var/log/kestrova a folder" \
            "kestrova /srv/ovl.log a symbolic link" "kestrova /srv/rootdir a folder" "kestrova /srv/fifo a named pipe"; do
  set -- $case
  user=$1 path=$2 kind=${*:3}
  if inside runuser -u "$user" -- timeout 60 /usr/bin/ovralink -l "$path" > "$work/l-given.log" 2>&1; then
    show_fail "$work/l-given.log" "the link as $user with -l $path ran on"
  fi
  grep -qF "Unable to open log file $path: cannot open $path: it is $kind, left as it is (a name is made free for the log only in /var/log/kestrova; elsewhere name a file)" \
    "$work/l-given.log" || show_fail "$work/l-given.log" "the link as $user did not say why it leaves $path"
  [ "$(entries)" = "$entries_before" ] || fail "the link as $user with -l $path changed what it was given: $(entries)"
done
inside sh -c "mv /run/logs-aside/* /var/log/kestrova/ && rmdir /run/logs-aside"
# A member's link, pipe and folder in the log folder: replaced by the log's own file, for
# root's link and the account's alike; what the link led to is untouched.
for case in "root link" "root fifo" "root dir" "kestrova link" "kestrova fifo" "kestrova dir"; do
  set -- $case
  plant=/var/log/kestrova/plant-$2.log
  case $2 in
    link) inside runuser -u alice -- ln -s /srv/target.log "$plant" ;;
    fifo) inside runuser -u alice -- mkfifo -m 660 "$plant" ;;
    dir) inside runuser -u alice -- mkdir "$plant" ;;
  esac
  inside runuser -u "$1" -- timeout 60 /usr/bin/ovralink -l "$plant" > "$work/l-plant.log" 2>&1 || true
  [ "$(inside stat -c '%F %U %a' "$plant")" = "regular file kestrova 660" ] ||
    show_fail "$work/l-plant.log" "the link as $1 left alice's $2 under its log's name ($(inside stat -c '%F %U %a' "$plant"))"
  inside grep -q "web server could not be started on 127.0.0.1:8355" "$plant" || fail "the link as $1 wrote no log in place of alice's $2"
  inside rm "$plant"
done
[ "$(inside cat /srv/target.log)" = "the administrator's" ] || fail "a member's link led the log to the administrator's file"
inside systemctl stop kestrova-l-port-holder
inside rm -r /srv/target.log /srv/emptydir /srv/ovl.log /srv/fifo /srv/hard.log /srv/rootdir
# Root's link started under umask 077 serves as the account, every thread with
# no_new_privs, and the log it makes is the group's to read.
inside rm -f /var/log/kestrova/ovralink.log
inside systemd-run --quiet --unit=kestrova-by-hand sh -c 'umask 077 && exec /usr/bin/ovralink'
for _ in $(seq 300); do [ "$(api)" = 200 ] && break; sleep 0.1; done
[ "$(api)" = 200 ] || { inside journalctl -u kestrova-by-hand --no-pager >&2 || true; fail "root's link by hand does not serve"; }
by_hand=$(inside systemctl show --property=MainPID --value kestrova-by-hand)
[ "$(inside stat -c '%U %a' /var/log/kestrova/ovralink.log)" = "kestrova 660" ] ||
  fail "the log of root's link under umask 077 is $(inside stat -c '%U %a' /var/log/kestrova/ovralink.log)"
inside sh -c "grep -L '^NoNewPrivs:.1' /proc/$by_hand/task/*/status" > "$work/nnp.log" 2>&1 || true
[ ! -s "$work/nnp.log" ] || show_fail "$work/nnp.log" "threads of root's link without no_new_privs"
inside systemctl stop kestrova-by-hand
inside systemctl start kestrova-link.service || fail "the link did not start again after the runs by hand"

# ---- The log's life. A hangup signal (logrotate's postrotate) reopens the log at its
# name: the link goes on, the lines before stay in the renamed file.
link_pid=$(active_pid kestrova-link.service)
logs=/var/log/kestrova
inside mv "$logs/ovralink.log" "$logs/ovralink.log.moved"
inside systemctl reload kestrova-link.service || fail "systemctl reload of the link"
for _ in $(seq 300); do inside test -s "$logs/ovralink.log" && break; sleep 0.1; done
inside grep -q "Reopened the log file $logs/ovralink.log" "$logs/ovralink.log" || fail "no new log file after the hangup"
[ "$(active_pid kestrova-link.service)" = "$link_pid" ] || fail "the hangup ended the link ($(unit_state kestrova-link.service))"
inside grep -q "Using configuration dir" "$logs/ovralink.log.moved" || fail "the moved log lost its lines"
# logrotate as an administrator sets it up, with the snippet of docs/install.md.
inside sh -c "cat > /run/kestrova-logrotate.conf" < "$logrotate_snippet"
logrotate_now() {
  inside logrotate --force --state /run/logrotate.state /run/kestrova-logrotate.conf > "$work/logrotate.log" 2>&1
}
logrotate_now || show_fail "$work/logrotate.log" "logrotate of the link's log (the snippet of docs/install.md)"
for _ in $(seq 300); do inside test -s "$logs/ovralink.log" && break; sleep 0.1; done
inside grep -q "Reopened the log file" "$logs/ovralink.log" || fail "the link did not reopen its log after logrotate"
inside grep -q "Reopened the log file" "$logs/ovralink.log.1" || fail "logrotate's rotated file does not hold the lines before"
[ "$(active_pid kestrova-link.service)" = "$link_pid" ] || fail "logrotate's hangup ended the link"
# The same recipe with the link stopped (a fresh install before its ovrad.conf, stopped by
# the administrator, waiting to be started again): logrotate succeeds (Debian's
# logrotate.service would fail, the system "degraded", on an error) and starts nothing.
inside systemctl stop kestrova-link.service
logrotate_now || show_fail "$work/logrotate.log" "logrotate with the link stopped failed"
if inside systemctl is-active --quiet kestrova-link.service; then fail "logrotate started the stopped link"; fi
inside test -e "$logs/ovralink.log.1" || fail "logrotate with the link stopped did not rotate"
inside systemctl start kestrova-link.service || fail "the link did not start again after logrotate"
link_pid=$(active_pid kestrova-link.service)
# Hostile requests reach the log through its filter: no C1 control, no bidi override.
inside curl -s -o /dev/null --max-time 10 'http://127.0.0.1:8355/x%C2%9B2J%E2%80%AEevil%0Aforged' || true
for _ in $(seq 100); do inside grep -q "unknown request: /x2Jevil" "$logs/ovralink.log" && break; sleep 0.1; done
inside grep -q "unknown request: /x2Jevilforged$" "$logs/ovralink.log" || fail "the hostile request is not logged as filtered"
if inside grep -qP '\xc2\x9b|\xe2\x80\xae' "$logs/ovralink.log"; then fail "raw control characters in the link's log"; fi
# A full log folder: said once at warning priority in the journal and as the unit's
# status; once there is room the log counts the lost lines, and no line is torn.
inside sh -c "mount -t tmpfs -o size=256k,mode=3770,uid=\$(id -u kestrova),gid=\$(id -g kestrova) tmpfs $logs &&
              systemctl restart kestrova-link.service" || fail "the link on a small log folder"
for _ in $(seq 300); do [ "$(api)" = 200 ] && break; sleep 0.1; done
inside sh -c "head -c 300k /dev/zero > $logs/filler" 2> /dev/null || true
# Lines longer than a page: the file's last page has no room for them either.
for n in 1 2 3 4 5; do inside curl -s -o /dev/null --max-time 10 "http://127.0.0.1:8355/full$n-$(printf '%05000d' 0)" || true; done
# said_where_seen <text> <what>: trouble with the link's log said once at warning priority
# in the journal (waited for, at most 30 s) and as the unit's status text.
said_where_seen() {
  local said=0
  for _ in $(seq 300); do
    said=$(inside journalctl -u kestrova-link.service -p warning --no-pager -o cat | grep -cF "$1" || true)
    [ "$said" -ge 1 ] && break
    sleep 0.1
  done
  [ "$said" = 1 ] || fail "$2 was said $said times at warning priority"
  inside systemctl status --no-pager --full kestrova-link.service > "$work/status.log" 2>&1 || true
  grep -qF "Status: \"$1" "$work/status.log" || show_fail "$work/status.log" "systemctl status does not say $2"
}
said_where_seen "The log file $logs/ovralink.log cannot be written (No space left on device)" "the full log folder"
inside rm "$logs/filler"
inside curl -s -o /dev/null --max-time 10 http://127.0.0.1:8355/room-again || true
for _ in $(seq 100); do inside grep -q "room-again" "$logs/ovralink.log" && break; sleep 0.1; done
inside grep -Eq "[0-9]+ lines? could not be written to this log \(No space left on device\) and (is|are) lost" "$logs/ovralink.log" ||
  fail "the log does not count the lines lost while its folder was full"
inside grep -vc '^\[[0-9-]* [0-9:.]*\] \[ovralink\] \[[a-z]*\] \[[0-9]*\] ' "$logs/ovralink.log" > "$work/torn.txt" || true
[ "$(cat "$work/torn.txt")" = 0 ] || { inside cat "$logs/ovralink.log" >&2; fail "torn lines in the log"; }
inside sh -c "systemctl stop kestrova-link.service && umount $logs"
# A file size limit below the rotation size: the log is rotated at the limit, said once
# (ten unknown requests of 3 KB are logged one by one within 10 s).
inside sh -c 'mkdir -p /run/systemd/system/kestrova-link.service.d &&
              printf "[Service]\nLimitFSIZE=20000\n" > /run/systemd/system/kestrova-link.service.d/limit.conf &&
              systemctl daemon-reload && systemctl start kestrova-link.service' || fail "the link with a file size limit"
for n in $(seq 12); do inside curl -s -o /dev/null --max-time 10 "http://127.0.0.1:8355/limit-$n-$(printf '%03000d' 0)" || true; done
for _ in $(seq 100); do inside test -e "$logs/ovralink.1.log" && break; sleep 0.1; done
inside test -e "$logs/ovralink.1.log" || fail "the log was not rotated at the file size limit"
[ "$(inside stat -c %s "$logs/ovralink.log")" -le 20000 ] || fail "the log grew past the file size limit"
[ "$(inside journalctl -u kestrova-link.service -p warning --no-pager -o cat | grep -c "The file size limit of 20000 bytes is below the log's size")" = 1 ] ||
  fail "the file size limit was not said once at warning priority"
# Far below: lines longer than a quarter of the limit (three unknown requests of 6000 bytes
# under 4096) are cut to fit, marked, said once: the files are rotated at most once for all
# of them and the line before them stays.
inside sh -c "systemctl stop kestrova-link.service && rm -f $logs/ovralink*.log &&
              printf '[Service]\nLimitFSIZE=4096\n' > /run/systemd/system/kestrova-link.service.d/limit.conf &&
              systemctl daemon-reload && systemctl start kestrova-link.service" || fail "the link with a small file size limit"
inside curl -s -o /dev/null --max-time 10 "http://127.0.0.1:8355/before-long" || true
for n in 1 2 3; do inside curl -s -o /dev/null --max-time 10 "http://127.0.0.1:8355/long-$n-$(printf '%06000d' 0)" || true; done
inside curl -s -o /dev/null --max-time 10 "http://127.0.0.1:8355/after-long" || true
for _ in $(seq 100); do inside sh -c "cat $logs/ovralink*.log | grep -q after-long" && break; sleep 0.1; done
inside sh -c "cat $logs/ovralink.1.log $logs/ovralink.log 2> /dev/null" > "$work/long.log"
grep -q "unknown request: /after-long" "$work/long.log" || show_fail "$work/long.log" "the line after the long ones is not logged"
grep -q "unknown request: /before-long" "$work/long.log" || show_fail "$work/long.log" "the long lines pushed the line before them out"
if inside test -e "$logs/ovralink.2.log"; then show_fail "$work/long.log" "the long lines rotated the files more than once"; fi
[ "$(grep -c "unknown request: /long-[123]-0* \[cut from [0-9]* bytes\]$" "$work/long.log")" = 3 ] ||
  show_fail "$work/long.log" "the long lines are not each cut and marked"
[ "$(awk 'length($0) > 1023' "$work/long.log" | wc -l)" = 0 ] || show_fail "$work/long.log" "a line longer than a quarter of the limit"
[ "$(inside journalctl -u kestrova-link.service -p warning --no-pager -o cat | grep -c "Lines longer than 1024 bytes are cut to that in the log file $logs/ovralink.log")" = 1 ] ||
  fail "the cut lines were not said once at warning priority"
inside sh -c 'rm -r /run/systemd/system/kestrova-link.service.d && systemctl daemon-reload && systemctl restart kestrova-link.service'
# A removed log folder is made again at the link's start, as the install makes it.
inside sh -c "systemctl stop kestrova-link.service && rm -rf $logs && systemctl start kestrova-link.service" ||
  { inside systemctl status --no-pager kestrova-link.service >&2 || true; fail "the link did not start without its log folder"; }
[ "$(inside stat -c '%U %G %a' "$logs")" = "kestrova kestrova 3770" ] || fail "the log folder was made as $(inside stat -c '%U %G %a' "$logs")"
for _ in $(seq 300); do inside test -s "$logs/ovralink.log" && break; sleep 0.1; done
inside test -s "$logs/ovralink.log" || fail "the link wrote no log into its new folder"
# The log folder removed while the link runs: systemd makes it anew at the reload, but the
# link's own view of the file system keeps it read-only, so the link cannot open its log
# again. It says so where the administrator looks (the journal at warning priority, the
# unit's status) and goes on; a restart opens the log again and clears the status.
link_pid=$(active_pid kestrova-link.service)
inside sh -c "rm -rf $logs && systemctl reload kestrova-link.service" || fail "the reload after the log folder was removed"
reopen="The log file $logs/ovralink.log cannot be opened anew ("
said_where_seen "$reopen" "the failed reopen"
[ "$(active_pid kestrova-link.service)" = "$link_pid" ] || fail "the failed reopen ended the link"
inside systemctl restart kestrova-link.service || fail "the link did not start again after its log folder was removed"
for _ in $(seq 300); do inside test -s "$logs/ovralink.log" && break; sleep 0.1; done
inside test -s "$logs/ovralink.log" || fail "the restarted link wrote no log"
inside systemctl status --no-pager --full kestrova-link.service > "$work/reopen-status.log" 2>&1 || true
if grep -qF "$reopen" "$work/reopen-status.log"; then show_fail "$work/reopen-status.log" "the status still says the log cannot be opened"; fi
# The data folder removed: the queue started alone makes it as the install does (the
# account's and the group's, 3770), not root's, with its binlog folder the account's alone.
inside sh -c "systemctl stop kestrova-link.service kestrova-queue.service && rm -rf /var/lib/kestrova &&
              systemctl start kestrova-queue.service" ||
  { inside journalctl -u kestrova-queue.service --no-pager | tail -20 >&2; fail "the queue did not start without the data folder"; }
[ "$(inside stat -c '%U %G %a' /var/lib/kestrova)" = "kestrova kestrova 3770" ] ||
  fail "the queue made the data folder as $(inside stat -c '%U %G %a' /var/lib/kestrova)"
[ "$(inside stat -c '%U %G %a' /var/lib/kestrova/beanstalkd)" = "kestrova kestrova 750" ] ||
  fail "the queue made its binlog folder as $(inside stat -c '%U %G %a' /var/lib/kestrova/beanstalkd)"
inside systemctl start kestrova-link.service || fail "the link did not start after the data folder was made again"
# Every start of the queue so far: its readiness check reads each reply whole, so
# beanstalkd never says a connection was reset.
if inside journalctl -u kestrova-queue.service --no-pager -o cat | grep -E "Connection reset by peer|prot\.c" > "$work/queue-journal.log"; then
  show_fail "$work/queue-journal.log" "the queue's journal has its readiness check's resets"
fi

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

# ---- A queue the administrator stopped and disabled stays so: a reinstall leaves it, and
# the link's start does not start it.
inside systemctl disable --now --quiet kestrova-queue.service || fail "disabling the queue"
run_install queue-off || show_fail "$work/queue-off.log" "the reinstall with the queue turned off failed"
inside systemctl restart kestrova-link.service || fail "the link did not start with the queue turned off"
if inside systemctl is-active --quiet kestrova-queue.service; then
  show_fail "$work/queue-off.log" "the stopped and disabled queue was started"
fi
if inside systemctl is-enabled --quiet kestrova-queue.service; then
  show_fail "$work/queue-off.log" "the disabled queue was enabled again"
fi

# ---- An uninstall keeps the configuration, data, logs and account; a reinstall after it
# is a first install again (both units enabled and started); --purge removes the rest.
inside bash "$repo/scripts/uninstall-system" > "$work/uninstall.log" 2>&1 || show_fail "$work/uninstall.log" "the uninstall failed"
for path in /usr/bin/ovralink /usr/lib/kestrova /usr/lib/systemd/system/kestrova-link.service /var/lib/kestrova-install; do
  if inside test -e "$path"; then show_fail "$work/uninstall.log" "the uninstall left $path"; fi
done
inside test -e /etc/kestrova/ovrad.conf || fail "the uninstall removed the configuration"
inside getent passwd kestrova > /dev/null || fail "the uninstall removed the account"
if inside systemctl is-active --quiet kestrova-link.service; then fail "the link runs after the uninstall"; fi
run_install after-uninstall || show_fail "$work/after-uninstall.log" "the install after the uninstall failed"
grep -qx "install-system: enabled kestrova-queue.service kestrova-link.service (once: from now on their enable state is left as the administrator sets it)" \
  "$work/after-uninstall.log" || show_fail "$work/after-uninstall.log" "the install after the uninstall did not enable the units"
for unit in kestrova-queue.service kestrova-link.service; do
  [ -n "$(active_pid "$unit")" ] || { inside systemctl status "$unit" >&2 || true; fail "$unit did not start after the uninstall and install"; }
done
# The purge while root's ovradconfig is open: its helper runs as the account (started by
# root with its socket, left unreaped once it ends, as the program leaves an idle one). The
# purge ends it first and finishes: the folders, the account and the group go, alice's
# membership with it; the stores ovrad.conf names elsewhere stay, named.
inside systemd-run --quiet --unit=kestrova-root-program python3 -c '
import os, pwd, socket, time
mine, helpers = socket.socketpair()
if os.fork() == 0:
    os.dup2(helpers.fileno(), 3)
    account = pwd.getpwnam("kestrova")
    os.setgroups([account.pw_gid]); os.setgid(account.pw_gid); os.setuid(account.pw_uid)
    os.execv("/usr/lib/kestrova/ovrawork", ["ovrawork"])
helpers.close()
time.sleep(600)' || fail "cannot start root's program"
helper=
for _ in $(seq 300); do helper=$(inside pgrep -u kestrova -x ovrawork || true); [ -n "$helper" ] && break; sleep 0.1; done
[ -n "$helper" ] || fail "root's program has no helper of the account's"
inside bash "$repo/scripts/uninstall-system" --purge > "$work/purge.log" 2>&1 || show_fail "$work/purge.log" "the purge failed"
for path in /etc/kestrova /var/lib/kestrova /var/log/kestrova; do
  if inside test -e "$path"; then show_fail "$work/purge.log" "the purge left $path"; fi
done
if inside getent passwd kestrova > /dev/null; then show_fail "$work/purge.log" "the purge left the account"; fi
if inside getent group kestrova > /dev/null; then show_fail "$work/purge.log" "the purge left the group"; fi
for said in "uninstall-system: ending the processes of the kestrova account: $helper (ovrawork)" \
            "uninstall-system: removed the configuration, data and logs (/etc/kestrova, /var/lib/kestrova, /var/log/kestrova)" \
            "uninstall-system: kept the stores ovrad.conf named outside them: /srv/kestrova-stores/plates (store_plates_location), /srv/kestrova-stores/video (store_video_location) (remove them by hand if they are to go)" \
            "uninstall-system: removed the kestrova account and the kestrova group (alice no longer in it)"; do
  grep -qxF "$said" "$work/purge.log" || show_fail "$work/purge.log" "the purge did not say: $said"
done
if grep -q "^userdel:" "$work/purge.log"; then show_fail "$work/purge.log" "the purge let userdel speak"; fi
inside test -d /srv/kestrova-stores/plates || fail "the purge removed a store configured outside its folders"
inside systemctl stop kestrova-root-program
inside sh -c "cmake --install '$build' --prefix / > /dev/null" || fail "cmake --install after the purge"
run_install after-purge || show_fail "$work/after-purge.log" "the install after the purge failed"
inside systemctl is-enabled --quiet kestrova-link.service || fail "the link is not enabled after the purge and install"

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
