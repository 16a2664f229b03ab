#!/usr/bin/env bash
# A GlusterFS set-up of several "machines" for the cross-machine tests:
#
#   bash scripts/gluster.sh up DIR [profile]   bring it up (again: nothing to do)
#   bash scripts/gluster.sh down DIR           take down what `up` made
#   bash scripts/gluster.sh status DIR         0 when it is up
#   bash scripts/gluster.sh cut DIR N          cut client N off the network
#   bash scripts/gluster.sh join DIR N         join client N again
#
# Everything lives under DIR (a directory of the build tree): glusterd's own
# volfile, state, sockets and logs, the brick, and one mount point per client
# (DIR/mnt/c1 ...). One network namespace holds the server (glusterd and the
# brick), one per client holds that client's FUSE process, and a last one the
# bridge that joins them by veth pairs; the addresses (10.213.0.0/24) exist
# only inside those namespaces, so the host's own network is not touched.
# Each client mounts from its own namespace (nsenter --net), so its traffic
# goes over its own veth pair, and cutting that link cuts the "machine" off.
# Programs of a machine bind its mount at one common path in their own mount
# namespace: /tmp/kl<6 hex digits of DIR>, named in DIR/common (short, as the
# engine's path components must be 8.3 names; see the cross-machine tests).
#
# profile: "coherent" (default) switches off every cache of the volume and
# the mount, with strict locks, as the engine needs; "default" keeps the
# volume's and the mount's defaults (incoherent: for the README's figure).
#
# Idempotent and bounded: every wait has a limit, and `down` removes only the
# namespaces, processes and mounts whose names it recorded in DIR/made.
set -euo pipefail

usage() {
  sed -n '2,9p' "$0" >&2
  exit 2
}
[ $# -ge 2 ] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
clients=${GLUSTER_CLIENTS:-3}
# Names unique to this directory, short enough for interface names.
hash=$(printf %s "$dir" | md5sum | cut -c1-6)
tag=k$hash
common=/tmp/kl$hash
vol=klvol
net=10.213.0
gsock=$dir/run/glusterd.socket
G() { gluster --mode=script --glusterd-sock="$gsock" "$@"; }
made() { echo "$*" >>"$dir/made"; }

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local n=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.1
  done
}

is_mounted() { grep -q " $1 fuse.glusterfs " /proc/mounts; }
glusterd_alive() { [ -f "$dir/run/glusterd.pid" ] && kill -0 "$(cat "$dir/run/glusterd.pid")" 2>/dev/null; }

up_ok() {
  glusterd_alive || return 1
  for i in $(seq 1 "$clients"); do is_mounted "$dir/mnt/c$i" || return 1; done
}

add_ns() {
  if ! ip netns list | grep -qw "$1"; then
    ip netns add "$1"
    made netns "$1"
  fi
  ip -n "$1" link set lo up
}

# A host on the bridge: namespace $1, interface $2, address $3.
add_host() {
  local ns=$1 ifc=$2 addr=$3
  if ! ip -n "$ns" link show "$ifc" >/dev/null 2>&1; then
    ip link add "$ifc" netns "$ns" type veth peer name "$ifc"b netns "$tag-br"
    ip -n "$ns" addr add "$addr/24" dev "$ifc"
  fi
  ip -n "$tag-br" link set "$ifc"b master br0 up
  ip -n "$ns" link set "$ifc" up
}

mount_client() {
  local i=$1 mnt=$dir/mnt/c$1
  mkdir -p "$mnt"
  is_mounted "$mnt" && return 0
  local opts=(--volfile-server="$net.1" --volfile-id=$vol --log-file="$dir/log/c$i.log"
    --pid-file="$dir/run/c$i.pid")
  if [ "$(cat "$dir/profile")" = coherent ]; then
    opts+=(--direct-io-mode=enable --attribute-timeout=0 --entry-timeout=0)
  fi
  nsenter --net="/run/netns/$tag-c$i" glusterfs "${opts[@]}" "$mnt"
  made mount "$mnt"
  wait_for 150 is_mounted "$mnt" || { echo "gluster.sh: client $i did not mount" >&2; return 1; }
  # A first look answers once the client has reached the brick.
  wait_for 150 stat "$mnt/." || return 1
}

up() {
  local profile=${1:-coherent}
  touch "$dir/made"
  if [ ! -d "$common" ]; then
    mkdir "$common"
    made dir "$common"
  fi
  echo "$common" >"$dir/common"
  if up_ok && [ "$(cat "$dir/profile" 2>/dev/null)" = "$profile" ]; then
    echo "gluster.sh: up ($profile) in $dir"
    return 0
  fi
  up_ok && down
  command -v glusterd >/dev/null || { echo "gluster.sh: glusterd missing (scripts/setup.sh --gluster)" >&2; exit 1; }
  mkdir -p "$dir"/{state,log,run,brick,mnt}
  echo "$profile" >"$dir/profile"

  add_ns "$tag-br"
  if ! ip -n "$tag-br" link show br0 >/dev/null 2>&1; then
    ip -n "$tag-br" link add br0 type bridge
  fi
  ip -n "$tag-br" link set br0 up
  add_ns "$tag-srv"
  add_host "$tag-srv" "$tag-s" "$net.1"
  for i in $(seq 1 "$clients"); do
    add_ns "$tag-c$i"
    add_host "$tag-c$i" "$tag-$i" "$net.$((10 + i))"
  done

  if ! glusterd_alive; then
    cat >"$dir/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $dir/state
    option glusterd-sockfile $gsock
    option transport-type socket
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
    nsenter --net="/run/netns/$tag-srv" glusterd -f "$dir/glusterd.vol" \
      -p "$dir/run/glusterd.pid" -l "$dir/log/glusterd.log"
    made glusterd
    wait_for 150 G volume list || { echo "gluster.sh: glusterd did not answer" >&2; exit 1; }
  fi
  if ! G volume info $vol >/dev/null 2>&1; then
    # The brick lies on the root file system: glusterd wants "force" for it.
    G volume create $vol "$net.1:$dir/brick/b" force >/dev/null
  fi
  local off=() on=()
  if [ "$profile" = coherent ]; then
    off=(performance.write-behind performance.flush-behind performance.io-cache
      performance.read-ahead performance.quick-read performance.open-behind
      performance.stat-prefetch performance.nl-cache performance.readdir-ahead)
    on=(client.strict-locks)
  fi
  G volume reset $vol all >/dev/null 2>&1 || true
  for o in "${off[@]}"; do G volume set $vol "$o" off >/dev/null; done
  for o in "${on[@]}"; do G volume set $vol "$o" on >/dev/null; done
  # A machine cut off loses its locks after a few seconds instead of 42: the
  # client gives up a silent server after 5 s, the server probes an idle
  # client after 2 s and gives it up after 3 unanswered probes.
  G volume set $vol network.ping-timeout 5 >/dev/null
  G volume set $vol server.tcp-user-timeout 5 >/dev/null
  G volume set $vol server.keepalive-time 2 >/dev/null
  G volume set $vol server.keepalive-interval 1 >/dev/null
  G volume set $vol server.keepalive-count 3 >/dev/null
  if ! G volume status $vol >/dev/null 2>&1; then
    G volume start $vol force >/dev/null
  fi
  wait_for 150 sh -c "gluster --mode=script --glusterd-sock='$gsock' volume status $vol | grep -q ' Y '" ||
    { echo "gluster.sh: the brick did not start" >&2; exit 1; }
  for i in $(seq 1 "$clients"); do mount_client "$i"; done
  echo "gluster.sh: up ($profile) in $dir"
}

down() {
  [ -f "$dir/made" ] || return 0
  for i in $(seq 1 9); do
    local mnt=$dir/mnt/c$i
    if is_mounted "$mnt"; then umount -l "$mnt" 2>/dev/null || true; fi
    if [ -f "$dir/run/c$i.pid" ]; then
      kill "$(cat "$dir/run/c$i.pid")" 2>/dev/null || true
      rm -f "$dir/run/c$i.pid"
    fi
  done
  if glusterd_alive; then
    # The brick's process, by the id glusterd gives for it.
    local brick
    brick=$(G volume status $vol 2>/dev/null | awk '/^Brick /{b=1} b && $NF ~ /^[0-9]+$/ {print $NF; exit}')
    G volume stop $vol force >/dev/null 2>&1 || true
    if [ -n "$brick" ]; then kill "$brick" 2>/dev/null || true; fi
    local gpid
    gpid=$(cat "$dir/run/glusterd.pid")
    kill "$gpid" 2>/dev/null || true
    wait_for 50 sh -c "! kill -0 $gpid 2>/dev/null" || true
  fi
  rm -f "$dir/run/glusterd.pid"
  grep '^netns ' "$dir/made" | awk '{print $2}' | sort -u | while read -r ns; do
    ip netns del "$ns" 2>/dev/null || true
  done
  grep '^dir ' "$dir/made" | awk '{print $2}' | while read -r d; do rmdir "$d" 2>/dev/null || true; done
  rm -f "$dir/made"
  echo "gluster.sh: down in $dir"
}

case $cmd in
  up) up "${3:-coherent}" ;;
  down) down ;;
  status) up_ok ;;
  cut) ip -n "$tag-br" link set "$tag-${3:?}b" down ;;
  join) ip -n "$tag-br" link set "$tag-${3:?}b" up ;;
  *) usage ;;
esac
