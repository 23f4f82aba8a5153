#!/usr/bin/env bash
# An impaired network on this machine: the relay and players a and b each in
# a network namespace of their own on one bridge, with one-way delay, jitter
# and loss on one player's link (vde_switch and wirefilter, since the kernel
# here has no netem; loss by wirefilter or by nftables). Needs root.
#
#   netlab.sh up [--link a|b] [--delay MS] [--jitter MS] [--loss PCT]
#                [--loss-by wirefilter|nft] [--ttl S]   prints the lab's id
#   netlab.sh exec relay|a|b CMD...     runs CMD in that host's namespace
#   netlab.sh status [ID]               the lab's namespaces and processes
#   netlab.sh down [ID]                 ends every process in the lab's
#                                       namespaces, deletes them and the
#                                       state folder; idempotent
#
# Without ID, exec, status and down take $NETLAB_ID. Delay, jitter and loss
# apply to each direction of the impaired link; wirefilter draws each packet's
# delay from DELAY - JITTER to DELAY + JITTER and keeps the packets in order.
# The lab ends by itself after --ttl seconds (default 3600), so that a harness
# that dies leaves nothing behind.
#
#   relay eth0 10.77.0.1 --- relay0 ---------------------------------+
#   other eth0 10.77.0.x --- x0 -------------------------------------+- br0
#   impaired eth0 10.77.0.y --- y0 - brimp - tapi ~ vde_switch ~ wirefilter ~ tapo -+
#   (a is 10.77.0.2, b 10.77.0.3; --- veth pairs, ~ user space both ways; the
#   bridges, taps and the delay box live in the lab's own namespace "sw", so
#   nothing is added to the host's)
set -euo pipefail
BASE=${NETLAB_BASE:-/tmp/murmelo-netlab}
SELF=$(readlink -f "$0")
HOSTS="relay a b"
declare -A NUMBER=([relay]=1 [a]=2 [b]=3)

usage() {
  sed -n 2,20p "$SELF" >&2
  exit 2
}

lab_id() { echo "${1:-${NETLAB_ID:-}}"; }

cmd_down() {
  local id prefix state n pid round left
  id=$(lab_id "${1:-}")
  [ -n "$id" ] || { echo "netlab: no lab named (NETLAB_ID)" >&2; return 2; }
  prefix=mm$id state=$BASE/$prefix
  # The watchdog's sleep, unless the watchdog is the caller.
  if [ -z "${NETLAB_WATCHDOG:-}" ] && [ -f "$state/watchdog.pid" ]; then
    pid=$(cat "$state/watchdog.pid")
    [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = sleep ] && kill "$pid" 2>/dev/null || true
  fi
  # Every process in the lab's namespaces is the lab's: each ended by its id.
  for round in 1 2 3 4 5 6 7 8 9 10; do
    left=""
    for n in sw relay a b; do
      [ -e "/run/netns/$prefix-$n" ] || continue
      for pid in $(ip netns pids "$prefix-$n" 2>/dev/null); do
        left="$left $pid"
        kill "$([ "$round" -lt 8 ] && echo -TERM || echo -KILL)" "$pid" 2>/dev/null || true
      done
    done
    [ -z "$left" ] && break
    sleep 0.1
  done
  for n in a b relay sw; do ip netns del "$prefix-$n" 2>/dev/null || true; done
  rm -rf "$state"
}

cmd_up() {
  local link=a delay=0 jitter=0 loss=0 loss_by=wirefilter ttl=3600
  while [ $# -gt 0 ]; do
    case $1 in
      --link) link=$2 ;;
      --delay) delay=$2 ;;
      --jitter) jitter=$2 ;;
      --loss) loss=$2 ;;
      --loss-by) loss_by=$2 ;;
      --ttl) ttl=$2 ;;
      *) usage ;;
    esac
    shift 2
  done
  [[ $link =~ ^(a|b)$ && $delay =~ ^[0-9]+$ && $jitter =~ ^[0-9]+$ && $ttl =~ ^[0-9]+$ &&
    $loss =~ ^[0-9]+(\.[0-9]+)?$ && $loss_by =~ ^(wirefilter|nft)$ ]] || usage
  local id=${NETLAB_ID:-$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')}
  local prefix=mm$id state=$BASE/mm$id sw="ip -n mm$id-sw" h o args=()
  if [ -e "$state" ] || [ -e "/run/netns/$prefix-sw" ]; then
    echo "netlab: $id is in use" >&2
    return 1
  fi
  mkdir -p "$state"
  trap 'cmd_down '"$id"' >/dev/null 2>&1' ERR

  for h in sw $HOSTS; do
    ip netns add "$prefix-$h"
    ip -n "$prefix-$h" link set lo up
  done
  $sw link add br0 type bridge
  $sw link add brimp type bridge
  for h in $HOSTS; do
    $sw link add "${h}0" type veth peer name eth0 netns "$prefix-$h"
    ip -n "$prefix-$h" link set eth0 address "02:77:00:00:00:0${NUMBER[$h]}"
    ip -n "$prefix-$h" addr add "10.77.0.${NUMBER[$h]}/24" dev eth0
    ip -n "$prefix-$h" link set eth0 up
    # Static neighbours: no address resolution through the delay box.
    for o in $HOSTS; do
      [ "$o" = "$h" ] || ip -n "$prefix-$h" neigh replace "10.77.0.${NUMBER[$o]}" \
        lladdr "02:77:00:00:00:0${NUMBER[$o]}" dev eth0 nud permanent
    done
  done
  $sw tuntap add dev tapi mode tap
  $sw tuntap add dev tapo mode tap
  $sw link set "${link}0" master brimp
  $sw link set tapi master brimp
  for h in $HOSTS tapo; do
    case $h in
      "$link") ;;
      tapo) $sw link set tapo master br0 ;;
      *) $sw link set "${h}0" master br0 ;;
    esac
  done
  for h in br0 brimp relay0 a0 b0 tapi tapo; do $sw link set "$h" up; done

  # The delay box: tapi <-> vde hub <-> wirefilter <-> tapo. Both read a
  # console on stdin and quit at its end, so vde_switch runs as a daemon and
  # wirefilter is fed a sleep as long as the lab lives.
  ip netns exec "$prefix-sw" vde_switch --daemon --hub --tap tapi --sock "$state/vde" \
    --pidfile "$state/vde_switch.pid" </dev/null >"$state/vde_switch.log" 2>&1
  for h in $(seq 50); do
    [ -S "$state/vde/ctl" ] && break
    sleep 0.02
  done
  if [ "$jitter" != 0 ]; then
    args+=(-d "$delay+$jitter")
  elif [ "$delay" != 0 ]; then
    args+=(-d "$delay")
  fi
  [ "$loss" != 0 ] && [ "$loss_by" = wirefilter ] && args+=(-l "$loss")
  ip netns exec "$prefix-sw" setsid -f sh -c "sleep $ttl | wirefilter \
    -v '$state/vde:tap://tapo' ${args[*]}" </dev/null >"$state/wirefilter.log" 2>&1
  if [ "$loss" != 0 ] && [ "$loss_by" = nft ]; then
    local per10000
    per10000=$(awk -v l="$loss" 'BEGIN { printf "%d", l * 100 }')
    # nft wants the closing braces on lines of their own.
    ip netns exec "$prefix-sw" nft -f - <<EOF
table bridge netlab {
  chain impair {
    type filter hook forward priority 0; policy accept;
    iifname "${link}0" numgen random mod 10000 < $per10000 drop
    oifname "${link}0" numgen random mod 10000 < $per10000 drop
  }
}
EOF
  fi
  # The watchdog: down after the time to live.
  setsid -f sh -c "sleep $ttl & echo \$! >'$state/watchdog.pid'; wait \$! && \
    NETLAB_WATCHDOG=1 exec '$SELF' down $id" </dev/null >/dev/null 2>&1
  # Up once the impaired player reaches the relay through the box.
  for h in $(seq 100); do
    ip netns exec "$prefix-$link" ping -c1 -W1 -q 10.77.0.1 >/dev/null 2>&1 && break
    if [ "$h" = 100 ]; then
      echo "netlab: $link cannot reach the relay" >&2
      cmd_down "$id"
      return 1
    fi
  done
  trap - ERR
  echo "$id"
}

cmd_exec() {
  local host=${1:-} id
  id=$(lab_id "")
  [[ $host =~ ^(relay|a|b)$ && -n $id ]] || usage
  shift
  exec ip netns exec "mm$id-$host" "$@"
}

cmd_status() {
  local id n pid
  id=$(lab_id "${1:-}")
  [ -n "$id" ] || usage
  for n in sw relay a b; do
    [ -e "/run/netns/mm$id-$n" ] || continue
    echo "mm$id-$n:"
    for pid in $(ip netns pids "mm$id-$n"); do ps -o pid=,args= -p "$pid" || true; done
  done
}

case "${1:-}" in
  up) shift; cmd_up "$@" ;;
  down) shift; cmd_down "$@" ;;
  exec) shift; cmd_exec "$@" ;;
  status) shift; cmd_status "$@" ;;
  *) usage ;;
esac
