// Ranged downloads from two threads at once: each request carries its own range.
#include "httpc_test_util.h"

#include "common/file_util.h"

#include <sys/stat.h>
#include <thread>

namespace
{

using httpctest::collect;
using httpctest::Got;

TEST(HttpcRangeConcurrency, TwoThreadsGetTheirOwnBytes)
{
    httpctest::env_up();
    cloudtest::Nginx nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string file = httpctest::random_bytes(64 * 1024, 5);
    mkdir(nginx.www("files").c_str(), 0755);
    ravu_test::write_file(nginx.www("files/r.bin"), file);
    const std::string url = "http://localhost:" + std::to_string(nginx.http_port()) + "/files/r.bin";
    // Counts rounds, from either thread, that failed or got the wrong bytes; it is atomic because
    // both workers increment it.
    std::atomic<int> wrong{0};
    auto worker = [&](UINT_T offset, UINT_T size) {
        for (int round = 0; round < 100; ++round) {
            Got got;
            // Each round moves the start by 97 bytes. The last round of thread a reads up to byte
            // 10703 (100 + 99*97 + 1000), and that of thread b up to 42936. Both stay inside the
            // 65536-byte file and never overlap, so a body that came from the other thread's
            // request cannot match.
            const UINT_T at = offset + static_cast<UINT_T>(round) * 97;
            if (http_inf_client_get_file(url.c_str(), collect, &got, at, size) != OPRT_OK ||
                got.body != file.substr(at, size)) {
                ++wrong;
            }
        }
    };
    std::thread a(worker, 100, 1000);
    std::thread b(worker, 30000, 3333);
    a.join();
    b.join();
    EXPECT_EQ(0, wrong.load());
    httpctest::env_down();
}

} // namespace
