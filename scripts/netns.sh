#!/usr/bin/env bash
# Builds and tears down the test networks for the NAT cases and the NAT
# demo, from Linux network namespaces, veth pairs and a bridge; needs root.
#
#   scripts/netns.sh up TOPOLOGY ID [OWNER_PID]   prints the state directory
#   scripts/netns.sh down ID
#   scripts/netns.sh drops ID                     inbound UDP the router dropped
#
# TOPOLOGY is one of
#   nat      client, proxy and router on "the internet" (a bridge, 198.51.100.0/24);
#            the router masquerades the inside network 192.0.2.0/24, forwards
#            only TCP 22 to the inside host, and drops and counts every other
#            inbound UDP datagram (nft counter inbound_udp_dropped)
#   bastion  the bastion is on the internet and on the inside network, runs
#            sshd and ferrylink-proxy, and forwards nothing: the inside host
#            is reachable only with ssh -J through it
#   v6only   the inside host has only IPv6 (2001:db8:1::/64 on the internet);
#            the proxy host is dual-stack and is also the ssh jump host; the
#            client has only IPv4
#   pair     two proxies (198.51.100.20 and .21) and a DNS server's host
#            (.53) on the internet, and the inside host (.40) on it too,
#            resolving with that server only; the caller starts the DNS
#            server (HOSTS_FILE gives PROXY_NAME both proxies' addresses)
#
# ID makes the names unique (namespaces are fl-ID-ROLE); use one with the
# caller's PID in it. Every namespace, process and file of a run is in the
# namespaces named after ID or in the state directory, and `down` removes
# them all. A watchdog runs `down` when OWNER_PID (default: the caller) ends
# without it, so a killed test leaves nothing behind. The inside host and the
# jump hosts run a real sshd on port 22 that takes the run's generated user
# key for root, with ferrylink (from $FERRYLINK_BIN_DIR, default build/) and
# mosh-server on the PATH of its sessions.
#
# The state directory holds topology.env (shell assignments, KEY='value'):
# the namespaces (CLIENT_NS, PROXY_NS, INSIDE_NS, ROUTER_NS), the proxy's
# -listen and -public-host (PROXY_LISTEN, PROXY_PUBLIC), the helper's
# -server (HELPER_SERVER), the mosh wrapper's --ssh and target (SSH, TARGET),
# and the client's interface, address and roaming address (CLIENT_DEV,
# CLIENT_ADDR, CLIENT_ROAM_ADDR); the pair adds PROXY2_NS, PROXY2_LISTEN,
# DNS_NS, DNS_ADDR, PROXY_NAME and HOSTS_FILE.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
roles=(client net proxy proxy2 dns router bastion inside)

stateDir() { echo "${TMPDIR:-/tmp}/ferrylink-net-$1"; }
nsName() { echo "fl-$1-$2"; }

# Ends every process in the run's namespaces, by PID, then the namespaces
# (their veths and the bridge go with them), then the state directory.
teardown() {
  local id=$1 role ns pids
  for role in "${roles[@]}"; do
    ns=$(nsName "$id" "$role")
    [ -e "/run/netns/$ns" ] || continue
    for _ in $(seq 20); do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$pids" ] && break
      # shellcheck disable=SC2086
      kill -KILL $pids 2>/dev/null || true
      sleep 0.05
    done
    ip netns del "$ns" 2>/dev/null || true
    # What `ip netns exec` puts over /etc in the namespace (resolv.conf).
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$(stateDir "$id")"
}

# The start time of process PID, so a recycled PID is not taken for it.
startTime() { cut -d')' -f2- "/proc/$1/stat" 2>/dev/null | cut -d' ' -f21; }

# Runs `down` once OWNER ends (checked every second, for at most a day).
watch() {
  local id=$1 owner=$2 started
  started=$(startTime "$owner")
  for _ in $(seq 86400); do
    [ -n "$started" ] && [ "$(startTime "$owner")" = "$started" ] || break
    [ -d "$(stateDir "$id")" ] || exit 0
    sleep 1
  done
  teardown "$id"
}

inNs() {
  local role=$1
  shift
  ip netns exec "$(nsName "$id" "$role")" "$@"
}

addNs() {
  local ns
  ns=$(nsName "$id" "$1")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
}

# A veth pair: DEV in namespace ROLE, its peer (named after ROLE) a port of
# the bridge in the net namespace.
toBridge() {
  local role=$1 dev=$2 net
  net=$(nsName "$id" net)
  ip -n "$(nsName "$id" "$role")" link add "$dev" type veth peer name "$role" netns "$net"
  ip -n "$net" link set "$role" master br0 up
  ip -n "$(nsName "$id" "$role")" link set "$dev" up
}

# A veth pair between two namespaces: DEV_A in A, DEV_B in B.
link() {
  ip -n "$(nsName "$id" "$1")" link add "$2" type veth peer name "$4" netns "$(nsName "$id" "$3")"
  ip -n "$(nsName "$id" "$1")" link set "$2" up
  ip -n "$(nsName "$id" "$3")" link set "$4" up
}

# An address; IPv6 ones skip duplicate address detection, so they are usable at once.
addr() {
  local flags=()
  [[ $3 == *:* ]] && flags=(nodad)
  ip -n "$(nsName "$id" "$1")" addr add "$3" dev "$2" "${flags[@]}"
}

# Sets a kernel setting of namespace ROLE: sysctlIn ROLE net.ipv4.ip_forward=1.
sysctlIn() {
  local key=${2%%=*}
  inNs "$1" sh -c "echo ${2#*=} >/proc/sys/${key//.//}"
}

keys() {
  ssh-keygen -q -t ed25519 -N "" -C "ferrylink test host" -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N "" -C "ferrylink test user" -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  mkdir -p "$dir/bin"
  ln -s "${FERRYLINK_BIN_DIR:-$top/build}/ferrylink" "$dir/bin/ferrylink"
  cat >"$dir/ssh_config" <<EOF
Host *
  User root
  IdentityFile $dir/user_key
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile $dir/known_hosts
  GlobalKnownHostsFile /dev/null
  BatchMode yes
  ConnectTimeout 10
  LogLevel ERROR
EOF
}

# A real sshd on ADDR port 22 in namespace ROLE, with a configuration of its
# own; waits (bounded) until it listens.
sshd() {
  local role=$1 listen=$2 cfg="$dir/sshd_config.$1" env_line
  env_line="PATH=$dir/bin:/usr/local/bin:/usr/bin:/bin"
  for v in ASAN_OPTIONS UBSAN_OPTIONS; do
    [ -n "${!v:-}" ] && env_line+=" $v=${!v}"
  done
  cat >"$cfg" <<EOF
Port 22
ListenAddress $listen
HostKey $dir/host_key
PidFile $dir/sshd.$role.pid
AuthorizedKeysFile $dir/authorized_keys
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
PrintMotd no
PrintLastLog no
AllowTcpForwarding yes
SetEnv $env_line
LogLevel ERROR
EOF
  mkdir -p /run/sshd
  inNs "$role" /usr/sbin/sshd -D -e -f "$cfg" </dev/null >>"$dir/sshd.$role.log" 2>&1 &
  for _ in $(seq 100); do
    inNs "$role" ss -Hltn "sport = :22" | grep -q . && return 0
    sleep 0.05
  done
  cat "$dir/sshd.$role.log" >&2
  fail "sshd in $role does not listen"
}

natRules() {
  cat >"$dir/router.nft" <<'EOF'
table ip ferrylink_nat {
  counter inbound_udp_dropped { }
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "wan" tcp dport 22 dnat to 192.0.2.10
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
  chain input {
    type filter hook input priority filter; policy drop;
    iifname "lo" accept
    ct state established,related accept
    iifname "lan" accept
    meta l4proto udp counter name inbound_udp_dropped drop
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
    iifname "wan" oifname "lan" ct status dnat tcp dport 22 accept
    meta l4proto udp counter name inbound_udp_dropped drop
  }
}
EOF
  inNs router nft -f "$dir/router.nft"
}

# "The internet": a bridge, and the client on it with only IPv4.
internet() {
  addNs net
  ip -n "$(nsName "$id" net)" link add br0 type bridge
  ip -n "$(nsName "$id" net)" link set br0 up
  sysctlIn net net.ipv6.conf.all.disable_ipv6=1
  addNs client
  sysctlIn client net.ipv6.conf.all.disable_ipv6=1
  sysctlIn client net.ipv6.conf.default.disable_ipv6=1
  toBridge client eth0
  # Removing the primary address would take the roaming one with it.
  sysctlIn client net.ipv4.conf.eth0.promote_secondaries=1
  addr client eth0 198.51.100.10/24
}

upNat() {
  internet
  addNs proxy
  toBridge proxy eth0
  addr proxy eth0 198.51.100.20/24
  addNs router
  addNs inside
  toBridge router wan
  addr router wan 198.51.100.30/24
  link router lan inside eth0
  addr router lan 192.0.2.1/24
  addr inside eth0 192.0.2.10/24
  ip -n "$(nsName "$id" inside)" route add default via 192.0.2.1
  sysctlIn router net.ipv4.ip_forward=1
  natRules
  sshd inside 192.0.2.10
  env=(PROXY_NS="$(nsName "$id" proxy)" ROUTER_NS="$(nsName "$id" router)"
    PROXY_LISTEN=198.51.100.20:7000 PROXY_PUBLIC= HELPER_SERVER=198.51.100.20:7000
    SSH="ssh -F $dir/ssh_config" TARGET=root@198.51.100.30)
}

upBastion() {
  internet
  addNs bastion
  addNs inside
  toBridge bastion wan
  addr bastion wan 198.51.100.30/24
  link bastion lan inside eth0
  addr bastion lan 192.0.2.1/24
  addr inside eth0 192.0.2.10/24
  sysctlIn bastion net.ipv4.ip_forward=0
  sshd bastion 198.51.100.30
  sshd inside 192.0.2.10
  env=(PROXY_NS="$(nsName "$id" bastion)" ROUTER_NS=
    PROXY_LISTEN=0.0.0.0:7000 PROXY_PUBLIC=198.51.100.30 HELPER_SERVER=192.0.2.1:7000
    SSH="ssh -F $dir/ssh_config -J 198.51.100.30" TARGET=root@192.0.2.10)
}

upV6only() {
  internet
  addNs proxy
  addNs inside
  toBridge proxy eth0
  addr proxy eth0 198.51.100.20/24
  addr proxy eth0 2001:db8:1::20/64
  toBridge inside eth0
  addr inside eth0 2001:db8:1::40/64
  sshd proxy 198.51.100.20
  sshd inside 2001:db8:1::40
  env=(PROXY_NS="$(nsName "$id" proxy)" ROUTER_NS=
    PROXY_LISTEN="[::]:7000" PROXY_PUBLIC=198.51.100.20 HELPER_SERVER="[2001:db8:1::20]:7000"
    SSH="ssh -F $dir/ssh_config -J 198.51.100.20" TARGET=root@2001:db8:1::40)
}

upPair() {
  internet
  local role ns
  for role in proxy proxy2 dns inside; do
    addNs "$role"
    toBridge "$role" eth0
  done
  addr proxy eth0 198.51.100.20/24
  addr proxy2 eth0 198.51.100.21/24
  addr dns eth0 198.51.100.53/24
  addr inside eth0 198.51.100.40/24
  ns=$(nsName "$id" inside)
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 198.51.100.53" >"/etc/netns/$ns/resolv.conf"
  printf '%s proxies.test\n' 198.51.100.20 198.51.100.21 >"$dir/proxies.hosts"
  env=(PROXY_NS="$(nsName "$id" proxy)" PROXY2_NS="$(nsName "$id" proxy2)"
    DNS_NS="$(nsName "$id" dns)" ROUTER_NS= PROXY_LISTEN=198.51.100.20:7000
    PROXY2_LISTEN=198.51.100.21:7000 PROXY_PUBLIC= DNS_ADDR=198.51.100.53
    PROXY_NAME=proxies.test HOSTS_FILE="$dir/proxies.hosts"
    HELPER_SERVER=proxies.test:7000)
}

up() {
  local topology=$1 owner=$3 env=()
  id=$2
  [[ $id =~ ^[A-Za-z0-9]{1,20}$ ]] || fail "ID must be 1 to 20 letters or digits: $id"
  [ "$(id -u)" -eq 0 ] || fail "needs root to create network namespaces"
  dir=$(stateDir "$id")
  mkdir -m 700 "$dir" || fail "$dir exists: is ID $id in use?"
  setsid "$0" watch "$id" "$owner" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/watchdog.pid"
  trap 'teardown "$id"' EXIT
  keys
  case $topology in
    nat) upNat ;;
    bastion) upBastion ;;
    v6only) upV6only ;;
    pair) upPair ;;
    *) fail "unknown topology: $topology" ;;
  esac
  {
    printf "%s='%s'\n" TOPOLOGY "$topology" STATE_DIR "$dir" \
      CLIENT_NS "$(nsName "$id" client)" INSIDE_NS "$(nsName "$id" inside)" \
      CLIENT_DEV eth0 CLIENT_ADDR 198.51.100.10/24 CLIENT_ROAM_ADDR 198.51.100.11/24
    for kv in "${env[@]}"; do printf "%s='%s'\n" "${kv%%=*}" "${kv#*=}"; done
  } >"$dir/topology.env"
  trap - EXIT
  echo "$dir"
}

down() {
  local id=$1 dir pid
  dir=$(stateDir "$id")
  if [ -f "$dir/watchdog.pid" ]; then
    pid=$(cat "$dir/watchdog.pid")
    kill "$pid" 2>/dev/null || true
  fi
  teardown "$id"
}

drops() {
  id=$1
  inNs router nft list counter ip ferrylink_nat inbound_udp_dropped |
    sed -n 's/.*packets \([0-9]*\) .*/\1/p'
}

case "${1:-}" in
  up) [ $# -ge 3 ] || fail "usage: netns.sh up TOPOLOGY ID [OWNER_PID]"
    up "$2" "$3" "${4:-$PPID}" ;;
  down) [ $# -eq 2 ] || fail "usage: netns.sh down ID"
    down "$2" ;;
  drops) [ $# -eq 2 ] || fail "usage: netns.sh drops ID"
    drops "$2" ;;
  watch) watch "$2" "$3" ;;
  *) fail "usage: netns.sh up TOPOLOGY ID [OWNER_PID] | down ID | drops ID" ;;
esac
