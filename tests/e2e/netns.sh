#!/usr/bin/env bash
# Runs a command inside private network namespaces made for this run, then removes them.
#
#   netns.sh [--split | --loopback] COMMAND...
#
# Without --split: one namespace "td-e2e-PID" with lo up and a veth pair whose two ends carry
# 100.100.0.1/24 and 100.100.0.2/24; the command (and the host and browser it starts) runs there.
# With --split: the host's namespace "td-e2e-PID-h" keeps 100.100.0.1/24 and gets a second,
# non-tailnet address 198.18.0.1/24 on a veth pair of its own; the viewer's namespace
# "td-e2e-PID-v" holds 100.100.0.2/24. The command runs in the viewer's namespace and finds the
# host's in TD_HOST_NETNS.
# With --loopback: one namespace with lo alone, so that the browser reaches the host only over
# loopback (where WebRTC gathers no candidates).
set -euo pipefail

split=0
loopback=0
if [ "${1:-}" = "--split" ]; then split=1; shift; fi
if [ "${1:-}" = "--loopback" ]; then loopback=1; shift; fi

id=$$
host_ns="td-e2e-$id"
viewer_ns="$host_ns"
[ $split -eq 1 ] && { host_ns="td-e2e-$id-h"; viewer_ns="td-e2e-$id-v"; }
a="tde${id}a"; b="tde${id}b"; c="tde${id}c"; d="tde${id}d"

cleanup() {
  for ns in "$host_ns" "$viewer_ns"; do
    if ip netns list | grep -qw "^$ns"; then
      # Only processes this run started live in its namespaces.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$host_ns"
ip -n "$host_ns" link set lo up
if [ $loopback -eq 1 ]; then
  export TD_HOST_NETNS="$host_ns" TD_VIEWER_NETNS="$viewer_ns"
  status=0
  ip netns exec "$viewer_ns" "$@" || status=$?
  exit $status
fi
ip -n "$host_ns" link add "$a" type veth peer name "$b"
ip -n "$host_ns" addr add 100.100.0.1/24 dev "$a"
ip -n "$host_ns" link set "$a" up
if [ $split -eq 1 ]; then
  ip netns add "$viewer_ns"
  ip -n "$viewer_ns" link set lo up
  ip -n "$host_ns" link set "$b" netns "$viewer_ns"
  ip -n "$viewer_ns" addr add 100.100.0.2/24 dev "$b"
  ip -n "$viewer_ns" link set "$b" up
  ip -n "$host_ns" link add "$c" type veth peer name "$d"
  ip -n "$host_ns" addr add 198.18.0.1/24 dev "$c"
  ip -n "$host_ns" link set "$c" up
  ip -n "$host_ns" link set "$d" up
else
  ip -n "$host_ns" addr add 100.100.0.2/24 dev "$b"
  ip -n "$host_ns" link set "$b" up
fi

export TD_HOST_NETNS="$host_ns" TD_VIEWER_NETNS="$viewer_ns"
status=0
ip netns exec "$viewer_ns" "$@" || status=$?
exit $status
