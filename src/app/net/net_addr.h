// Addresses of a network interface from the kernel: address and mask by
// ioctl, the gateway from the interface's default route.
#pragma once

#include "base/net/wifi_types.h"

#include <string>
#include <string_view>

// Fills ip (address, mask, gateway of ifname; empty strings for what the
// interface lacks). OPRT_OK, OPRT_INVALID_PARM, or OPRT_COM_ERROR when the
// interface has no IPv4 address.
OPERATE_RET hwl_get_local_ip_info(const CHAR_T* ifname, NW_IP_S* ip);

// The gateway of ifname's default route in a route table in the kernel's
// "/proc/net/route" format (hex, host order as stored); "" when none.
std::string net_default_gateway(std::string_view route_table, std::string_view ifname);
