/*
 * Answers the SDK's wired-port hooks for NET_WIRED_IF. The link flags and the MAC are read by
 * interface ioctls, each on a socket opened and closed for that one request. The address comes
 * from hwl_get_local_ip_info, and NetWiredDhcpArgv gives the argument vector of the port's DHCP
 * client.
 */
#include "app/net/net_link.h"

#include "app/controller/app_state.h"
#include "app/net/net_addr.h"
#include "base/log/log.h"

#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Runs one interface ioctl on a fresh socket: 0, -1 no socket, -2 ioctl failed.
int if_ioctl(unsigned long req, struct ifreq* ifr)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // The name is always NET_WIRED_IF, so callers leave ifr_name empty. strncpy stops at IFNAMSIZ
    // - 1 and may leave out the terminating NUL; the caller's zero-initialised ifreq supplies it.
    std::strncpy(ifr->ifr_name, NET_WIRED_IF, IFNAMSIZ - 1);
    const int rc = ::ioctl(fd, req, ifr);
    ::close(fd);
    return rc == 0 ? 0 : -2;
}

} // namespace

INT_T hwl_bnw_station_conn(VOID_T)
{
    struct ifreq ifr {
    };
    const int rc = if_ioctl(SIOCGIFFLAGS, &ifr);
    // Only a missing socket is reported as -1. A failed flags read counts as no link (0), so the
    // service's carrier test treats it as unplugged.
    if (rc == -1) {
        PR_ERR("socket create failse...GetLocalIp!");
        return -1;
    }
    if (rc != 0) {
        PR_ERR("ioctl error");
        return 0;
    }
    return (ifr.ifr_flags & IFF_RUNNING) != 0 ? 1 : 0;
}

OPERATE_RET hwl_bnw_get_ip(NW_IP_S* ip)
{
    PR_DEBUG("hwl_bnw_get_ip");
    return hwl_get_local_ip_info(NET_WIRED_IF, ip);
}

OPERATE_RET hwl_bnw_get_mac(NW_MAC_S* mac)
{
    if (mac == nullptr) {
        return OPRT_INVALID_PARM;
    }
    struct ifreq ifr {
    };
    if (if_ioctl(SIOCGIFHWADDR, &ifr) != 0) {
        PR_ERR("cannot read the MAC of %s", NET_WIRED_IF);
        return OPRT_COM_ERROR;
    }
    std::memcpy(mac->mac, ifr.ifr_hwaddr.sa_data, 6);
    APP_STATE_S* st = RAVU_APP_State();
    // The wired MAC clears the two state bytes that the Wi-Fi MAC hook fills from the MAC's last
    // two bytes.
    st->DeviceState.WifiSSID[0] = 0;
    st->DeviceState.WifiSSID[1] = 0;
    PR_DEBUG("WIRE Get MAC %02X-%02X-%02X-%02X-%02X-%02X", mac->mac[0], mac->mac[1], mac->mac[2], mac->mac[3],
             mac->mac[4], mac->mac[5]);
    return OPRT_OK;
}

PLAT_ARGV NetWiredDhcpArgv(VOID_T)
{
    // -q makes udhcpc exit once it has a lease.
    return {"udhcpc", "-T", "2", "-A", "2", "-q"};
}
