/*
 * Tests the name cache that unw_gethostbyname keeps in front of the platform resolver stub. Each
 * test starts from an emptied cache with no application resolver registered and the stub set
 * offline, with host0.test to host11.test mapped to consecutive addresses. plat_resolver_lookups
 * counts the queries that reached the stub, so an unchanged count after a repeat shows the answer
 * came from the cache. The tests cover case-insensitive whole-name hits, an eight-entry limit
 * without eviction, clearing, the -3000 failure code, overlong names, a registered application
 * resolver and concurrent callers.
 */
#include "base/net/dns_cache.h"
#include "base/net/uni_network.h"

#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

// Test names answer with documentation addresses; nothing is ever sent there.
constexpr UNW_IP_ADDR_T kAddrBase = 0xC0000200; // 192.0.2.0

class DnsCache : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unw_init_dns_cache(); // once per process; later calls report -1
        // Drops any application resolver left registered, so lookups go through the cache and the
        // stub.
        unw_register_extern_gethostbyname(nullptr);
        ASSERT_EQ(unw_clear_all_dns_cache(), 0);
        plat_resolver_reset();
        plat_resolver_set_offline(true);
        for (int i = 0; i < 12; ++i) {
            // Example: name(0) "host0.test" maps to kAddrBase + 1 = 0xC0000201 and name(11) to
            // kAddrBase + 12. Twelve names leave some beyond the eight that
            // NinthNameResolvesButIsNotStored fills.
            plat_resolver_map(name(i), kAddrBase + 1 + static_cast<UNW_IP_ADDR_T>(i));
        }
    }
    void TearDown() override
    {
        unw_clear_all_dns_cache();
        plat_resolver_reset();
    }
    static std::string name(int i) { return "host" + std::to_string(i) + ".test"; }
    static UNW_IP_ADDR_T resolve(const std::string& n)
    {
        UNW_IP_ADDR_T a = 0;
        // Any failure folds into 0, which no mapped name answers with.
        return unw_gethostbyname(n.c_str(), &a) == 0 ? a : 0;
    }
};

TEST_F(DnsCache, SecondLookupIsServedFromTheCacheWholeNameAnyCase)
{
    EXPECT_EQ(resolve("host0.test"), kAddrBase + 1);
    EXPECT_EQ(plat_resolver_lookups(), 1u);
    EXPECT_EQ(resolve("host0.test"), kAddrBase + 1);
    // A name differing only in letter case is answered from the cached entry, so the count stays
    // 1.
    EXPECT_EQ(resolve("HOST0.Test"), kAddrBase + 1);
    EXPECT_EQ(plat_resolver_lookups(), 1u);
}

TEST_F(DnsCache, LongerOrShorterNamesAreNotServedFromAnotherEntry)
{
    plat_resolver_map("host0.test.evil.net", 0xC0000263);
    plat_resolver_map("host0.tes", 0xC0000264);
    ASSERT_EQ(resolve("host0.test"), kAddrBase + 1);
    EXPECT_EQ(resolve("host0.test.evil.net"), 0xC0000263u);
    EXPECT_EQ(resolve("host0.tes"), 0xC0000264u);
    // Each of the three names cost one stub query: the cached host0.test answered for neither its
    // extension nor its truncation.
    EXPECT_EQ(plat_resolver_lookups(), 3u);
    // The cached entry itself is still intact.
    EXPECT_EQ(resolve("host0.test"), kAddrBase + 1);
    EXPECT_EQ(plat_resolver_lookups(), 3u);
}

TEST_F(DnsCache, NinthNameResolvesButIsNotStored)
{
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(resolve(name(i)), kAddrBase + 1 + static_cast<UNW_IP_ADDR_T>(i));
    }
    EXPECT_EQ(resolve(name(8)), kAddrBase + 9);
    EXPECT_EQ(resolve(name(8)), kAddrBase + 9);
    // Eight first lookups plus both lookups of the ninth name: 8 + 2 = 10.
    EXPECT_EQ(plat_resolver_lookups(), 10u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(resolve(name(i)), kAddrBase + 1 + static_cast<UNW_IP_ADDR_T>(i));
    }
    // The earlier eight still hit, so the ninth name evicted none of them.
    EXPECT_EQ(plat_resolver_lookups(), 10u);
}

TEST_F(DnsCache, ClearingForcesANewLookup)
{
    resolve(name(0));
    resolve(name(1));
    ASSERT_EQ(plat_resolver_lookups(), 2u);

    // Clearing matches the name in any case, and clearing an absent name still reports 0.
    EXPECT_EQ(unw_clear_dns_cache("HOST0.TEST"), 0);
    EXPECT_EQ(unw_clear_dns_cache("not-cached.test"), 0);
    EXPECT_EQ(unw_clear_dns_cache(nullptr), -1);
    resolve(name(0));
    resolve(name(1));
    // Only host0.test was cleared, so the count rises from 2 to 3.
    EXPECT_EQ(plat_resolver_lookups(), 3u);

    // A changed answer is picked up once the entry is gone.
    plat_resolver_map(name(1), 0xC0000280);
    // The entry still cached for host1.test returns its old answer despite the new mapping.
    EXPECT_EQ(resolve(name(1)), kAddrBase + 2);
    EXPECT_EQ(unw_clear_all_dns_cache(), 0);
    EXPECT_EQ(resolve(name(1)), 0xC0000280u);
    resolve(name(0));
    // 3, plus host1.test after the full clear, plus host0.test: 5.
    EXPECT_EQ(plat_resolver_lookups(), 5u);
}

TEST_F(DnsCache, FailedLookupIsMinus3000AndNotCached)
{
    UNW_IP_ADDR_T a = 0x12345678;
    EXPECT_EQ(unw_gethostbyname("unknown.test", &a), -3000);
    EXPECT_EQ(unw_gethostbyname("unknown.test", &a), -3000);
    // Failures are not stored: each repeat reaches the stub.
    EXPECT_EQ(plat_resolver_lookups(), 2u);
    EXPECT_EQ(unw_gethostbyname(nullptr, &a), -3000);
    EXPECT_EQ(unw_gethostbyname("host0.test", nullptr), -3000);
}

TEST_F(DnsCache, NameTooLongForASlotIsNotStored)
{
    // 130 'a' plus ".test" gives 135 characters.
    const std::string longname = std::string(130, 'a') + ".test";
    plat_resolver_map(longname, kAddrBase + 99);
    EXPECT_EQ(resolve(longname), kAddrBase + 99);
    EXPECT_EQ(resolve(longname), kAddrBase + 99);
    EXPECT_EQ(plat_resolver_lookups(), 2u);
    // Its cut form must not answer either.
    EXPECT_EQ(resolve(longname.substr(0, 127)), 0u);
}

// Answers only "app.test" and returns -1 for every other name.
OPERATE_RET app_resolver(const CHAR_T* domain, UNW_IP_ADDR_T* addr)
{
    if (std::string(domain) == "app.test") {
        *addr = 0xC0000299;
        return 0;
    }
    return -1;
}

TEST_F(DnsCache, ApplicationResolverBypassesTheCache)
{
    unw_register_extern_gethostbyname(app_resolver);
    EXPECT_EQ(resolve("app.test"), 0xC0000299u);
    UNW_IP_ADDR_T a = 0;
    // The application resolver's -1 comes back unchanged, and the zero count below shows the stub
    // was never asked.
    EXPECT_EQ(unw_gethostbyname("host0.test", &a), -1);
    EXPECT_EQ(plat_resolver_lookups(), 0u);
    unw_register_extern_gethostbyname(nullptr);
    EXPECT_EQ(resolve("host0.test"), kAddrBase + 1);
}

TEST_F(DnsCache, LocalhostThroughTheSystemResolver)
{
    plat_resolver_set_offline(false);
    // With offline cleared, "localhost" goes to the system resolver; the second call is served
    // from the cache, leaving one query.
    EXPECT_EQ(resolve("localhost"), 0x7F000001u);
    EXPECT_EQ(resolve("localhost"), 0x7F000001u);
    EXPECT_EQ(plat_resolver_lookups(), 1u);
}

class DnsCacheConcurrency : public DnsCache
{
};

TEST_F(DnsCacheConcurrency, ConcurrentLookupsResolveEachNameOnce)
{
    constexpr int kThreads = 8;
    constexpr int kNames = 8;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < 50; ++round) {
                // Thread t starts at name t and walks all eight names over 50 rounds, so every
                // name is first requested by several threads at once.
                const int i = (t + round) % kNames;
                if (resolve(name(i)) != kAddrBase + 1 + static_cast<UNW_IP_ADDR_T>(i)) {
                    // Each thread counts only into its own slot, so no two threads write the same
                    // element.
                    ++wrong[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int w : wrong) {
        EXPECT_EQ(w, 0);
    }
    // Exactly eight queries are expected: concurrent first requests for a name reach the stub only
    // once.
    EXPECT_EQ(plat_resolver_lookups(), static_cast<uint64_t>(kNames));
}

} // namespace
