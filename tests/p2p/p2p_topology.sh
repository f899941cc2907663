#!/bin/sh
# Test topology for the P2P tests: hosts in network namespaces joined by veth
# pairs through a router namespace, with the STUN/TURN server in its own
# namespace. Documentation address ranges only; nothing is routed elsewhere.
#
#   PREFIX-a  eth0 192.0.2.10/24     2001:db8:a::10/64  --+
#   PREFIX-b  eth0 203.0.113.10/24   2001:db8:b::10/64  --+-- PREFIX-r (forwards)
#   PREFIX-s  eth0 198.51.100.2/24   2001:db8:5::2/64   --+
#                  198.51.100.3/24   2001:db8:5::3/64
#                  2001:db8:64::c633:6402/128  (NAT64 form of 198.51.100.2 under 2001:db8:64::/96)
#   PREFIX-r  rs   198.51.100.1/24, and 198.51.100.4 and .5 for the NAT profiles
#
# Hosts a and b resolve "stun.nat64.test" (IPv6 only), "stun4.test" (IPv4
# only) and "relay6.test" (IPv6 only, 2001:db8:5::2) from their own hosts file,
# and query no outside name server.
#
# They also resolve "nat1.v6.test" and "nat2.v6.test" (IPv6 only) to the
# server's 2001:db8:5::2 and ::3.
#
# "nat PREFIX PROFILE" loads a NAT profile into the router for host a's
# traffic towards the server link (nftables; "none" flushes it):
#   full-cone     static 1:1 NAT of 192.0.2.10 to 198.51.100.4
#   addr-filter   full-cone, inbound only from addresses a's port has sent to
#   masquerade    masquerade to the router's address (port kept where it can be)
#   addr-mapping  198.51.100.4 towards .2, 198.51.100.5 towards .3
#   random        masquerade with random ports
#   drop-alt-port masquerade, and UDP to the server's port 3479 dropped
#
# "lan-up PREFIX" makes the LAN segment of the device tests instead: one
# veth pair, no router, nothing beyond it (the default routes exist only so
# that unbound broadcast and multicast sockets have a way out):
#
#   PREFIX-dev  eth0 192.0.2.20/24                  (the device)
#   PREFIX-app  eth0 192.0.2.30/24, .31/24, .32/24  (phone apps)
#
# Usage: p2p_topology.sh up PREFIX | down PREFIX | nat PREFIX PROFILE
#                        | lan-up PREFIX | lan-down PREFIX
set -eu

cmd=${1:?up or down}
p=${2:?prefix}

down() {
    for ns in a b s r; do
        ip netns delete "$p-$ns" 2>/dev/null || true
        rm -rf "/etc/netns/$p-$ns"
    done
}

# link NS IF ROUTER_IF V4 V6 ROUTER_V4 ROUTER_V6
link() {
    ip link add "$2" netns "$p-$1" type veth peer name "$3" netns "$p-r"
    ip -n "$p-$1" addr add "$4" dev "$2"
    ip -n "$p-$1" addr add "$5" dev "$2" nodad
    ip -n "$p-r" addr add "$6" dev "$3"
    ip -n "$p-r" addr add "$7" dev "$3" nodad
    ip -n "$p-$1" link set "$2" up
    ip -n "$p-r" link set "$3" up
}

up() {
    down
    for ns in a b s r; do
        ip netns add "$p-$ns"
        ip -n "$p-$ns" link set lo up
    done
    ip netns exec "$p-r" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    link a eth0 ra 192.0.2.10/24 2001:db8:a::10/64 192.0.2.1/24 2001:db8:a::1/64
    link b eth0 rb 203.0.113.10/24 2001:db8:b::10/64 203.0.113.1/24 2001:db8:b::1/64
    link s eth0 rs 198.51.100.2/24 2001:db8:5::2/64 198.51.100.1/24 2001:db8:5::1/64
    ip -n "$p-s" addr add 198.51.100.3/24 dev eth0
    ip -n "$p-s" addr add 2001:db8:5::3/64 dev eth0 nodad
    ip -n "$p-s" addr add 2001:db8:64::c633:6402/128 dev eth0 nodad
    ip -n "$p-r" -6 route add 2001:db8:64::/96 via 2001:db8:5::2
    ip -n "$p-r" addr add 198.51.100.4/24 dev rs
    ip -n "$p-r" addr add 198.51.100.5/24 dev rs
    for ns in a b s; do
        for net in 192.0.2.0/24 198.51.100.0/24 203.0.113.0/24; do
            case $(gw "$ns") in "${net%.0/24}".*) continue ;; esac
            ip -n "$p-$ns" route add "$net" via "$(gw "$ns")"
        done
        ip -n "$p-$ns" -6 route replace 2001:db8::/32 via "$(gw6 "$ns")"
    done
    for ns in a b; do
        mkdir -p "/etc/netns/$p-$ns"
        printf '127.0.0.1 localhost\n::1 localhost\n198.51.100.2 stun4.test\n2001:db8:64::c633:6402 stun.nat64.test\n' \
            >"/etc/netns/$p-$ns/hosts"
        printf '2001:db8:5::2 nat1.v6.test\n2001:db8:5::3 nat2.v6.test\n' >>"/etc/netns/$p-$ns/hosts"
        printf '2001:db8:5::2 relay6.test\n' >>"/etc/netns/$p-$ns/hosts"
        printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$p-$ns/resolv.conf"
    done
}

lan_down() {
    for ns in dev app; do
        ip netns delete "$p-$ns" 2>/dev/null || true
    done
}

lan_up() {
    lan_down
    for ns in dev app; do
        ip netns add "$p-$ns"
        ip -n "$p-$ns" link set lo up
    done
    ip link add eth0 netns "$p-dev" type veth peer name eth0 netns "$p-app"
    ip -n "$p-dev" addr add 192.0.2.20/24 dev eth0
    for a in 30 31 32; do
        ip -n "$p-app" addr add "192.0.2.$a/24" dev eth0
    done
    for ns in dev app; do
        ip -n "$p-$ns" link set eth0 up
        ip -n "$p-$ns" route add default dev eth0
    done
}

gw() {
    case $1 in a) echo 192.0.2.1 ;; b) echo 203.0.113.1 ;; s) echo 198.51.100.1 ;; esac
}

gw6() {
    case $1 in a) echo 2001:db8:a::1 ;; b) echo 2001:db8:b::1 ;; s) echo 2001:db8:5::1 ;; esac
}

# The ruleset of a NAT profile on standard output (nft wants one rule a line).
profile() {
    echo 'table ip p2pnat {'
    case $1 in
    full-cone | addr-filter)
        echo ' chain pre {'
        echo '  type nat hook prerouting priority dstnat; policy accept;'
        echo '  iifname "rs" ip daddr 198.51.100.4 dnat to 192.0.2.10'
        echo ' }'
        echo ' chain post {'
        echo '  type nat hook postrouting priority srcnat; policy accept;'
        echo '  oifname "rs" ip saddr 192.0.2.10 snat to 198.51.100.4'
        echo ' }'
        ;;
    masquerade | drop-alt-port)
        echo ' chain post {'
        echo '  type nat hook postrouting priority srcnat; policy accept;'
        echo '  oifname "rs" ip saddr 192.0.2.0/24 masquerade'
        echo ' }'
        ;;
    addr-mapping)
        echo ' chain post {'
        echo '  type nat hook postrouting priority srcnat; policy accept;'
        echo '  oifname "rs" ip saddr 192.0.2.0/24 ip daddr 198.51.100.2 snat to 198.51.100.4'
        echo '  oifname "rs" ip saddr 192.0.2.0/24 ip daddr 198.51.100.3 snat to 198.51.100.5'
        echo ' }'
        ;;
    random)
        echo ' chain post {'
        echo '  type nat hook postrouting priority srcnat; policy accept;'
        echo '  oifname "rs" ip saddr 192.0.2.0/24 masquerade random'
        echo ' }'
        ;;
    *) echo "unknown NAT profile $1" >&2; return 2 ;;
    esac
    case $1 in
    addr-filter)
        # Keyed by a's own port: a set of bare addresses would also admit the
        # second server of the mapping phase to any port.
        echo ' set seen {'
        echo '  type inet_service . ipv4_addr; flags dynamic,timeout; timeout 120s;'
        echo ' }'
        echo ' chain forward {'
        echo '  type filter hook forward priority filter; policy accept;'
        echo '  iifname "ra" oifname "rs" meta l4proto udp update @seen { udp sport . ip daddr }'
        echo '  iifname "rs" oifname "ra" ct state established,related accept'
        echo '  iifname "rs" oifname "ra" meta l4proto udp udp dport . ip saddr @seen accept'
        echo '  iifname "rs" oifname "ra" drop'
        echo ' }'
        ;;
    drop-alt-port)
        echo ' chain forward {'
        echo '  type filter hook forward priority filter; policy accept;'
        echo '  iifname "ra" oifname "rs" udp dport 3479 drop'
        echo ' }'
        ;;
    esac
    echo '}'
}

nat() {
    ip netns exec "$p-r" nft flush ruleset
    [ "$1" = none ] && return 0
    rules=$(profile "$1")
    echo "$rules" | ip netns exec "$p-r" nft -f -
}

case $cmd in
up) up ;;
down) down ;;
nat) nat "${3:?profile}" ;;
lan-up) lan_up ;;
lan-down) lan_down ;;
*) echo "usage: $0 up|down|lan-up|lan-down PREFIX | nat PREFIX PROFILE" >&2; exit 2 ;;
esac
