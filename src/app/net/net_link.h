// The wired port's hooks ("eth0"): link state, address and MAC. Only the link
// state is used by this system's SDK; the others answer as the SDK expects.
#pragma once

#include "base/net/wifi_types.h"
#include "platform/shell_runner.h"

#define NET_WIRED_IF "eth0"
#define NET_WIFI_IF "wlan0"

// 1 when the port's running flag is set, 0 when not (or the flags cannot be
// read), -1 without a socket.
INT_T hwl_bnw_station_conn(VOID_T);
OPERATE_RET hwl_bnw_get_ip(NW_IP_S* ip);
OPERATE_RET hwl_bnw_get_mac(NW_MAC_S* mac);

// The port's DHCP client as start-up starts it when the cable is in (udhcpc
// on its default interface, NET_WIRED_IF).
PLAT_ARGV NetWiredDhcpArgv(VOID_T);
