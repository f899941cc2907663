/*
 * Resolves a host name to one IPv4 address in host byte order. A case-insensitive table of mapped
 * names answers first. Only an unmapped name with the offline flag clear reaches getaddrinfo. One
 * mutex-guarded state holds the table, the flag and the look-up count. The table is filled by
 * direct calls or from a setting, and reset clears all three.
 */
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <cctype>
#include <map>
#include <mutex>
#include <netdb.h>
#include <resolv.h>
#include <string>

#include "platform/plat_log.h"
#include "platform/settings.h"

namespace
{
// Compares byte by byte after tolower, then by length, so "Host" and "HOST" are one key.
// is_transparent lets find take a string_view without building a std::string.
struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const
    {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            const int ca = std::tolower(static_cast<unsigned char>(a[i]));
            const int cb = std::tolower(static_cast<unsigned char>(b[i]));
            if (ca != cb) {
                return ca < cb;
            }
        }
        return a.size() < b.size();
    }
};

struct ResolverState {
    std::mutex lock;
    std::map<std::string, uint32_t, CaseLess> mapped;
    bool offline = false;
    uint64_t lookups = 0;
};

ResolverState& resolver_state()
{
    static ResolverState s;
    return s;
}

// Returns getaddrinfo's own code on failure. Takes the first AF_INET answer, and gives EAI_NONAME
// when none has an address.
int system_resolve(const char* name, uint32_t* addr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        return rc;
    }
    int ret = EAI_NONAME;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            *addr = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
            ret = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return ret;
}
} // namespace

int plat_resolve_ipv4(const char* name, uint32_t* addr)
{
    if (name == nullptr || addr == nullptr || name[0] == '\0') {
        return EAI_NONAME;
    }
    {
        ResolverState& s = resolver_state();
        std::lock_guard<std::mutex> guard(s.lock);
        // Counted before the table check, so mapped and system look-ups both count. Calls refused
        // for a null or empty name do not.
        ++s.lookups;
        const auto it = s.mapped.find(std::string_view(name));
        if (it != s.mapped.end()) {
            *addr = it->second;
            return 0;
        }
        if (s.offline) {
            return EAI_NONAME;
        }
    }
    return system_resolve(name, addr);
}

int plat_resolver_reinit()
{
    return res_init() == 0 ? 0 : -1;
}

void plat_resolver_map(std::string_view name, uint32_t addr)
{
    ResolverState& s = resolver_state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Mapping a name again, in any case, replaces its address; the stored key keeps the case first
    // given.
    s.mapped[std::string(name)] = addr;
}

void plat_resolver_set_offline(bool offline)
{
    ResolverState& s = resolver_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.offline = offline;
}

uint64_t plat_resolver_lookups()
{
    ResolverState& s = resolver_state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lookups;
}

void plat_resolver_reset()
{
    ResolverState& s = resolver_state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.mapped.clear();
    s.offline = false;
    s.lookups = 0;
}

int plat_resolver_map_from_setting()
{
    const std::string list = plat_setting("platform.resolver_map", "");
    int mapped = 0;
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t end = list.find_first_of(", ", pos);
        const std::string item = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? list.size() : end + 1;
        const size_t eq = item.find('=');
        in_addr a{};
        if (item.empty()) {
            continue; // a run of separators
        }
        // Refused: no '=', an empty name, or text after '=' that inet_pton does not read as a
        // dotted IPv4 address.
        if (eq == std::string::npos || eq == 0 || inet_pton(AF_INET, item.c_str() + eq + 1, &a) != 1) {
            PLAT_ERR("platform.resolver_map item \"%s\" skipped: not name=IPv4 address",
                     plat_log_esc(item).c_str());
            continue;
        }
        plat_resolver_map(std::string_view(item).substr(0, eq), ntohl(a.s_addr));
        ++mapped;
    }
    return mapped;
}
