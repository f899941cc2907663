// Host-name resolution through an 8-slot cache, or through a resolver that the
// application installs. Entries never expire; users clear a host's slot when a
// connection to the cached address fails.
#include "base/net/dns_cache.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/sync_prims.h"
#include "platform/resolver.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{
constexpr size_t kDnsCacheSlots = 8;
constexpr size_t kDomainLen = 128;

struct QZ_DNS_INFO {
    std::array<CHAR_T, kDomainLen> domain{}; // empty first character: free slot
    UNW_IP_ADDR_T addr = 0;
};

struct QZ_DNS_MGR {
    MUTEX_HANDLE mutex = nullptr;
    std::array<QZ_DNS_INFO, kDnsCacheSlots> cache_arr{};
    std::atomic<FUNC_GETHOSTBYNAME> extern_gethostbyname{nullptr};
};

QZ_DNS_MGR s_dns_mgr;

bool slot_used(const QZ_DNS_INFO& s)
{
    return s.domain[0] != '\0';
}

// Whole names, case-insensitive: a cached "a.com" must never answer
// "a.com.evil.net", or one look-up could poison others.
bool slot_matches(const QZ_DNS_INFO& s, const CHAR_T* domain)
{
    return slot_used(s) && strcasecmp(s.domain.data(), domain) == 0;
}

// A failed look-up may come from a stale resolver configuration (the network
// changed under us): re-read it so that the next try can succeed.
OPERATE_RET resolve_failed(int rc)
{
    PR_ERR("gethostbyname error %d", rc);
    if (plat_resolver_reinit() == 0) {
        PR_DEBUG("call ravu_hal_net_res_init");
    } else {
        PR_ERR("res init failed %d", errno);
    }
    std::fflush(stdout);
    return UNW_DNS_FAIL;
}

// A name that does not fit a slot is not stored: a cut name would never match
// its whole query again.
void store(int free_slot, const CHAR_T* domain, UNW_IP_ADDR_T addr)
{
    const size_t len = std::strlen(domain);
    if (free_slot < 0 || len >= kDomainLen) {
        return;
    }
    QZ_DNS_INFO& slot = s_dns_mgr.cache_arr[static_cast<size_t>(free_slot)];
    PR_DEBUG("store dns info to position %d for %s 0x%08x", free_slot, log_esc(domain).s, addr);
    std::fflush(stdout);
    std::memcpy(slot.domain.data(), domain, len + 1);
    slot.addr = addr;
}

OPERATE_RET resolve_uncached(const CHAR_T* domain, UNW_IP_ADDR_T* addr)
{
    const int rc = plat_resolve_ipv4(domain, addr);
    return rc == 0 ? 0 : resolve_failed(rc);
}
} // namespace

OPERATE_RET unw_init_dns_cache(VOID_T)
{
    if (s_dns_mgr.mutex != nullptr) {
        return -1;
    }
    s_dns_mgr.cache_arr = {};
    return CreateMutexAndInit(&s_dns_mgr.mutex);
}

VOID_T unw_register_extern_gethostbyname(FUNC_GETHOSTBYNAME func)
{
    PR_DEBUG("register extern gethostbyname");
    std::fflush(stdout);
    s_dns_mgr.extern_gethostbyname.store(func);
}

OPERATE_RET unw_gethostbyname(const CHAR_T* domain, UNW_IP_ADDR_T* addr)
{
    if (domain == nullptr || addr == nullptr) {
        return UNW_DNS_FAIL;
    }
    const FUNC_GETHOSTBYNAME ext = s_dns_mgr.extern_gethostbyname.load();
    if (ext != nullptr) {
        return ext(domain, addr);
    }
    if (s_dns_mgr.mutex == nullptr) {
        return resolve_uncached(domain, addr);
    }

    // The lock is held across the system resolver, so concurrent look-ups of
    // different names wait for each other and a name is stored only once.
    int rc = 0;
    {
        MutexGuard guard(s_dns_mgr.mutex);
        int free_slot = -1;
        for (size_t i = 0; i < s_dns_mgr.cache_arr.size(); ++i) {
            const QZ_DNS_INFO& slot = s_dns_mgr.cache_arr[i];
            if (slot_matches(slot, domain)) {
                *addr = slot.addr;
                return 0;
            }
            if (!slot_used(slot)) {
                free_slot = static_cast<int>(i);
            }
        }
        UNW_IP_ADDR_T found = 0;
        rc = plat_resolve_ipv4(domain, &found);
        if (rc == 0) {
            *addr = found;
            store(free_slot, domain, found);
        }
    }
    return rc == 0 ? 0 : resolve_failed(rc);
}

OPERATE_RET unw_clear_dns_cache(const CHAR_T* domain)
{
    if (domain == nullptr || s_dns_mgr.mutex == nullptr) {
        return -1;
    }
    MutexGuard guard(s_dns_mgr.mutex);
    for (QZ_DNS_INFO& slot : s_dns_mgr.cache_arr) {
        if (slot_matches(slot, domain)) {
            PR_DEBUG("clean dns info for %s", log_esc(domain).s);
            std::fflush(stdout);
            slot = QZ_DNS_INFO{};
            break;
        }
    }
    return 0;
}

OPERATE_RET unw_clear_all_dns_cache(VOID_T)
{
    if (s_dns_mgr.mutex == nullptr) {
        return -1;
    }
    MutexGuard guard(s_dns_mgr.mutex);
    s_dns_mgr.cache_arr = {};
    return 0;
}
