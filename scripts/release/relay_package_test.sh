#!/usr/bin/env bash
# The relay's Debian package on a Debian 12 that has none of the build's
# packages: a minimal system made with debootstrap from the machine's own
# Debian archive entry, in a chroot under /tmp. The package must install with
# apt (its dependencies from the archive), enable its service and pass
# systemd's check of the unit; the service's command, as the unit and its
# options file give it, must start as an unprivileged user and let two clients
# join one room on loopback and hear each other; SIGTERM must end it; remove
# and purge must leave nothing of the package, and autoremove none of its
# dependencies. There is no systemd running in a chroot, so the command is
# started as systemd starts it: the options file read, the command line from
# the unit. Every step is bounded in time; the chroot is removed at the end.
#
#   relay_package_test.sh PACKAGE.deb TEST_CLIENT
#
# TEST_CLIENT is build/default/tests/relay/relay_test_client. Must run as root.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi
deb=$(realpath "$1")
client=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../debian-archive.sh"
export DEBIAN_FRONTEND=noninteractive

if ! command -v debootstrap >/dev/null; then
  echo "package test: installing debootstrap"
  apt-get install -y -q --no-install-recommends debootstrap >/dev/null
fi

work=$(mktemp -d /tmp/murmelo-package-test.XXXXXX)
root=$work/root
relay_pid=""
mounted=()
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
in_root() { timeout "$1" chroot "$root" "${@:2}"; }

start=$(date +%s)
read -r uri keyring < <(debian_archive) || exit 1
echo "package test: making a minimal Debian 12 in $root"
# The archive's address stays in the chroot and in this log, both removed at the end.
# Minimal, with systemd as a server has it, so that systemd checks the unit.
timeout 900 debootstrap --variant=minbase --include=systemd,systemd-sysv --keyring="$keyring" \
  bookworm "$root" "$uri" \
  >"$work/debootstrap.log" 2>&1 || { tail -5 "$work/debootstrap.log" >&2; fail "debootstrap"; }
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t tmpfs tmpfs "$root/run" && mounted+=("$root/run")
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root 300 apt-get update -q >"$work/apt.log" 2>&1 || fail "apt-get update"
in_root 10 dpkg-query -W -f='${Package}\n' | sort >"$work/packages-before"
list_files() {
  in_root 10 find / -xdev \( -path /tmp -o -path /var/cache -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/log \) -prune -o -print | sort
}
list_files >"$work/files-before"

echo "package test: apt install $(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root 300 apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" \
  >>"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log" >&2; fail "apt-get install"; }
[ -x "$root/usr/bin/murmelo_relay" ] || fail "no /usr/bin/murmelo_relay"
[ -L "$root/etc/systemd/system/multi-user.target.wants/murmelo-relay.service" ] ||
  fail "the service was not enabled"
in_root 30 systemd-analyze verify murmelo-relay.service 2>"$work/verify.log" ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
echo "package test: installed $(comm -13 "$work/packages-before" \
  <(in_root 10 dpkg-query -W -f='${Package}\n' | sort) | tr '\n' ' ')(it depends on" \
  "$(dpkg-deb -f "$deb" Depends))"

# The service, on a free loopback port, through its own options file.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/^MURMELO_RELAY_OPTIONS=.*/MURMELO_RELAY_OPTIONS=\"--listen 127.0.0.1 --port $port\"/" \
  "$root/etc/default/murmelo-relay"
exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/murmelo-relay.service")
environment=$(sed -n 's/^EnvironmentFile=//p' "$root/lib/systemd/system/murmelo-relay.service")
[ -n "$exec_start" ] && [ -n "$environment" ] || fail "the unit has no ExecStart or EnvironmentFile"
timeout 60 chroot --userspec=65534:65534 "$root" /bin/sh -c \
  "set -a; . $environment; set +a; exec $exec_start" >"$work/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 100); do
  grep -q "^relay: listening on 127.0.0.1:$port$" "$work/relay.log" && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "^relay: listening on 127.0.0.1:$port$" "$work/relay.log" ||
  { cat "$work/relay.log" >&2; fail "the service did not start listening"; }
echo "package test: the service listens on 127.0.0.1:$port as user nobody"

clients=()
for name in Ansel Brannoc; do
  timeout 30 "$client" "$port" 0000000000000042 "$name" 1 2 3 1 5 </dev/null \
    >"$work/client-$name.log" 2>&1 &
  clients+=($!)
done
wait "${clients[@]}" || true
for name in Ansel Brannoc; do
  grep -q "^ready 1 " "$work/client-$name.log" && grep -qE "^heard [0-9]+ ([5-9]|[1-9][0-9]+) " \
    "$work/client-$name.log" || { cat "$work/client-$name.log" >&2; fail "$name did not join and hear"; }
done
echo "package test: two clients joined one room and heard each other's 5 frames"

kill -TERM "$relay_pid"
status=0
wait "$relay_pid" || status=$?
relay_pid=""
[ "$status" -eq 0 ] || { cat "$work/relay.log" >&2; fail "the service exited with $status on SIGTERM"; }

echo "package test: apt remove, purge and autoremove"
in_root 120 apt-get remove -y -q murmelo-relay >>"$work/apt.log" 2>&1 || fail "apt-get remove"
[ ! -e "$root/usr/bin/murmelo_relay" ] || fail "the program stayed after remove"
[ -e "$root/etc/default/murmelo-relay" ] || fail "remove took the options file (a conffile)"
in_root 120 apt-get purge -y -q murmelo-relay >>"$work/apt.log" 2>&1 || fail "apt-get purge"
in_root 120 apt-get autoremove -y -q --purge >>"$work/apt.log" 2>&1 || fail "apt-get autoremove"
rm -f "$root/tmp/$(basename "$deb")"
in_root 10 dpkg-query -W -f='${Package}\n' | sort >"$work/packages-after"
list_files >"$work/files-after"
diff "$work/packages-before" "$work/packages-after" >&2 || fail "the packages differ after purge"
diff "$work/files-before" "$work/files-after" >&2 || fail "files differ after purge"
if find "$root" -xdev -path "$root/var/log" -prune -o -name '*murmelo*' -print | grep .; then
  fail "files of the package are left"
fi
echo "package test: passed in $(( $(date +%s) - start )) s"
