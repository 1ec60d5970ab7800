#!/usr/bin/env bash
# scripts/install-deps --main-job as a fresh machine meets it, against a stand-in apt-get
# that stays silent where Debian's does (the package lists, a trigger after the last
# package): each silence is said while it lasts, the download and the installation reach
# 100% once done, and a failed installation never reads as one that went through.
# Arguments: <install-deps>
set -euo pipefail
install_deps=$1
work=$(mktemp -d)
runner=
cleanup() {
  [ -n "$runner" ] && kill "$runner" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
show_fail() { cat "$1" >&2; fail "${*:2}"; }

mkdir "$work/bin"
# Nothing is installed yet.
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' > "$work/bin/sudo"
# apt-get: its plan, then its progress on descriptor 3, silent until the test lets it on
# (the file "go-<step>" appears) where Debian's is silent for minutes.
cat > "$work/bin/apt-get" << 'END'
#!/usr/bin/env bash
hold() { until [ -e "$STUB_DIR/go-$1" ]; do sleep 0.05; done; }
case " $* " in
  *" update "*) hold update; exit 0 ;;
  *" --assume-no "*)
    printf '%s\n' "0 upgraded, 3 newly installed, 0 to remove and 0 not upgraded." \
      "Need to get 1,234 kB of archives." "After this operation, 5,678 kB of additional disk space will be used."
    exit 1 ;;
  *"APT::Status-Fd=3"*)
    for p in 10 50 99.5; do echo "dlstatus:1:$p:Retrieving file $p" >&3; done
    echo "pmstatus:dpkg-exec:0:Running dpkg" >&3
    echo "pmstatus:liba:30:Unpacking liba (amd64)" >&3
    echo "pmstatus:libb:61.9:Installed libb (amd64)" >&3
    hold trigger
    echo "pmstatus:libc:97.2:Installed libc (amd64)" >&3
    exit "$STUB_STATUS" ;;
esac
exit 2
END
chmod +x "$work/bin/"*

# run <name> <apt's status>: starts install-deps; go <step> lets the stand-in on once the
# silence before it was said.
run() {
  STUB_DIR=$work STUB_STATUS=$2 KESTROVA_PROGRESS_EVERY=1 PATH="$work/bin:$PATH" TMPDIR=$work \
    "$install_deps" --main-job > "$work/$1.out" 2>&1 &
  runner=$!
}
go() {
  local name=$1 step=$2 said=$3
  for _ in $(seq 600); do
    grep -qF "$said" "$work/$name.out" && { touch "$work/go-$step"; return; }
    kill -0 "$runner" 2> /dev/null || break
    sleep 0.05
  done
  show_fail "$work/$name.out" "the silence before $step was not said ($said)"
}
# finish: waits for it to end, its exit status in `status`.
finish() {
  status=0
  wait "$runner" || status=$?
  runner=
  rm -f "$work"/go-*
}

# ---- An installation that goes through.
run through 0
go through update "install-deps: still updating the package lists (1 s)"
go through trigger "install-deps: still installing (1 s since its last step: Installed libb (amd64))"
finish
[ "$status" = 0 ] || show_fail "$work/through.out" "install-deps failed"
# The silences aside (said once a second here, as often as the machine lets it), every
# step once, in order.
grep -v "^install-deps: still " "$work/through.out" > "$work/steps.out"
packages=$("$install_deps" --main-job --list | wc -l)
diff - "$work/steps.out" << END || fail "install-deps said other steps"
install-deps: updating the package lists
install-deps: installing $packages of the main job's build and run-time packages (the test tools come with scripts/test): 3 packages with what they need, 1,234 kB to download, 5,678 kB on disk (a few minutes)
install-deps: downloaded 0%
install-deps: downloaded 40%
install-deps: downloaded 80%
install-deps: downloaded 100%
install-deps: installed 0%
install-deps: installed 20%
install-deps: installed 60%
install-deps: installed 80%
install-deps: installed 100%
install-deps: all packages present
END
# No ticking goes on once it ended: what it printed is all.
grep -q "still updating the package lists" <(sed -n '/ of the main job/,$p' "$work/through.out") &&
  show_fail "$work/through.out" "the package lists were still said after they were updated"

# ---- An installation that fails: never 100%, never "all packages present".
run failed 100
go failed update "install-deps: still updating the package lists (1 s)"
go failed trigger "install-deps: still installing (1 s since its last step: Installed libb (amd64))"
finish
[ "$status" = 1 ] || show_fail "$work/failed.out" "install-deps did not fail with apt-get"
grep -q "^install-deps: apt-get failed (its whole output: " "$work/failed.out" || show_fail "$work/failed.out" "the failure is not said"
if grep -E "installed 100%|all packages present" "$work/failed.out"; then show_fail "$work/failed.out" "a failed installation read as whole"; fi
echo "install-deps: progress to 100%, silences said, a failure never whole"
