#!/bin/sh
# busybox udhcpc script for the lab's checks: puts a leased address on the
# interface and nothing else (no routes, no resolv.conf).
# shellcheck disable=SC2154 # udhcpc sets interface, ip, mask, router, dns
case $1 in
  bound | renew)
    ip addr flush dev "$interface"
    ip addr add "$ip/${mask:-16}" dev "$interface"
    echo "lease $ip/${mask:-16} router ${router:-none} dns ${dns:-none}"
    ;;
  deconfig)
    ip link set "$interface" up
    ip addr flush dev "$interface"
    ;;
esac
exit 0
