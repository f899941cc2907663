/*
 * Reads the IPv4 address, netmask and default gateway of one interface. The address and mask come
 * from interface ioctls on a throw-away datagram socket. The gateway comes from parsing the kernel
 * route table text, which net_default_gateway does on its own so it can take any table text.
 */
#include "app/net/net_addr.h"

#include "base/log/log.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Closes the socket on every path out.
class Fd
{
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool if_address(int fd, unsigned long req, const char* ifname, char* out, size_t out_size)
{
    struct ifreq ifr {
    };
    // ifr was zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (::ioctl(fd, req, &ifr) != 0) {
        return false;
    }
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
    return ::inet_ntop(AF_INET, &sin->sin_addr, out, static_cast<socklen_t>(out_size)) != nullptr;
}

void copy_field(char* dst, size_t size, const std::string& s)
{
    std::snprintf(dst, size, "%s", s.c_str());
}

} // namespace

std::string net_default_gateway(std::string_view route_table, std::string_view ifname)
{
    std::istringstream in{std::string(route_table)};
    std::string line;
    // The first line holds column names and is skipped.
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string iface;
        std::string dest;
        std::string gw;
        // Only default routes count: destination 00000000 on the named interface. The first one
        // that parses wins.
        if (!(f >> iface >> dest >> gw) || iface != ifname || dest != "00000000") {
            continue;
        }
        unsigned long v = 0;
        // A zero gateway or a value wider than 32 bits is skipped.
        if (std::sscanf(gw.c_str(), "%lx", &v) != 1 || v == 0 || v > 0xffffffffUL) {
            continue;
        }
        struct in_addr a {
        };
        a.s_addr = static_cast<in_addr_t>(v); // the table holds the address as stored
        char buf[INET_ADDRSTRLEN] = {};
        // Example: on a little-endian host the text 0101A8C0 gives 192.168.1.1.
        if (::inet_ntop(AF_INET, &a, buf, sizeof(buf)) != nullptr) {
            return buf;
        }
    }
    // The result is empty when no default route on that interface parses.
    return "";
}

OPERATE_RET hwl_get_local_ip_info(const CHAR_T* ifname, NW_IP_S* ip)
{
    // A name of IFNAMSIZ bytes or more is refused instead of being cut short into another name.
    if (ifname == nullptr || ip == nullptr || std::strlen(ifname) >= IFNAMSIZ) {
        return OPRT_INVALID_PARM;
    }
    // The record is zeroed first, so the fields stay empty strings on failure.
    std::memset(ip, 0, sizeof(*ip));
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        PR_ERR("socket create failse...GetLocalIp!");
        return OPRT_COM_ERROR;
    }
    if (!if_address(fd.get(), SIOCGIFADDR, ifname, ip->ip, sizeof(ip->ip))) {
        PR_NOTICE("%s has no IPv4 address", ifname);
        return OPRT_COM_ERROR;
    }
    (void)if_address(fd.get(), SIOCGIFNETMASK, ifname, ip->mask, sizeof(ip->mask));
    // A failed mask lookup leaves the mask empty but is not an error. An unreadable route table
    // gives empty text, and so an empty gateway.
    std::ifstream routes("/proc/net/route");
    std::stringstream text;
    text << routes.rdbuf();
    // copy_field cuts the text to the field size and keeps it terminated.
    copy_field(ip->gw, sizeof(ip->gw), net_default_gateway(text.str(), ifname));
    return OPRT_OK;
}
