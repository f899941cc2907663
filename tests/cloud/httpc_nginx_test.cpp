// The HTTP client against nginx, an independent HTTP/1.1 server, plain and
// over TLS: static and ranged files, chunked answers, bodies sent back, PUT.
#include "httpc_test_util.h"

#include "base/net/dns_cache.h"
#include "cloud/httpc/httpc.h"
#include "common/file_util.h"

#include <sys/stat.h>

namespace
{

using cloudtest::Nginx;
using httpctest::collect;
using httpctest::Got;

// Each test runs twice: false points url() at nginx's plain HTTP port, and true at its HTTPS port.
// SetUp stores the same seeded file under files/ and norange/.
class HttpcNginxPeer : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        httpctest::env_up();
        ASSERT_TRUE(nginx_.ok());
        mkdir(nginx_.www("files").c_str(), 0755);
        file_ = httpctest::random_bytes(200 * 1024 + 17, 7);
        ravu_test::write_file(nginx_.www("files/blob.bin"), file_);
        ravu_test::write_file(nginx_.www("norange/blob.bin"), file_);
    }
    void TearDown() override { httpctest::env_down(); }

    std::string url(const std::string& path) const
    {
        const bool tls = GetParam();
        return std::string(tls ? "https" : "http") +
               "://localhost:" + std::to_string(tls ? nginx_.https_port() : nginx_.http_port()) + path;
    }

    Nginx nginx_;
    std::string file_;
};

TEST_P(HttpcNginxPeer, StaticFileAndRangesReadExactly)
{
    Got whole;
    EXPECT_EQ(OPRT_OK, http_inf_client_get(url("/files/blob.bin").c_str(), collect, &whole));
    EXPECT_EQ(200, whole.status);
    // content_len is the length the callback saw in the answer, so a whole-file GET must report
    // all 204817 bytes.
    EXPECT_EQ(file_.size(), whole.content_len);
    EXPECT_TRUE(whole.body == file_) << "static file differs";

    Got part;
    // Offset 70001 and length 5000 ask for bytes 70001 to 75000. A 206 with exactly those bytes
    // shows that the range was sent and honored.
    EXPECT_EQ(OPRT_OK, http_inf_client_get_file(url("/files/blob.bin").c_str(), collect, &part, 70001, 5000));
    EXPECT_EQ(206, part.status);
    EXPECT_TRUE(part.body == file_.substr(70001, 5000)) << "range differs";

    // A server with ranges off answers 200: right from offset 0, refused at any other.
    Got from_zero;
    EXPECT_EQ(OPRT_OK,
              http_inf_client_get_file(url("/norange/blob.bin").c_str(), collect, &from_zero, 0, 100));
    EXPECT_EQ(200, from_zero.status);
    EXPECT_TRUE(from_zero.body == file_);
    Got resumed;
    EXPECT_EQ(OPRT_HTTP_NOT_SUPPORT_RANGE,
              http_inf_client_get_file(url("/norange/blob.bin").c_str(), collect, &resumed, 100, 100));
    // The refusal comes before the front callback runs, so none of the body from the wrong offset
    // reaches the caller.
    EXPECT_EQ(0, resumed.calls);
}

TEST_P(HttpcNginxPeer, ChunkedAnswer)
{
    Got got;
    EXPECT_EQ(OPRT_OK, http_inf_client_get(url("/chunked").c_str(), collect, &got));
    EXPECT_TRUE(got.chunked);
    std::string want;
    // 3000 repetitions of ten digits make 30000 bytes, which the client must join back from the
    // chunked encoding.
    for (int i = 0; i < 3000; ++i) {
        want += "0123456789";
    }
    EXPECT_EQ(want, got.body);
}

TEST_P(HttpcNginxPeer, PostAndChunkedUploadEchoed)
{
    const std::string body = httpctest::random_bytes(50000, 3);
    Got got;
    EXPECT_EQ(OPRT_OK, http_inf_client_post(
                           url("/echo").c_str(), collect, reinterpret_cast<const BYTE_T*>(body.data()),
                           static_cast<UINT_T>(body.size()), nullptr, nullptr, nullptr, &got));
    EXPECT_TRUE(got.body == body) << "posted body not echoed";

    http_session_t s = nullptr;
    ASSERT_EQ(0, http_open_session(&s, url("/echo").c_str(), 0, 0));
    http_req_t req{};
    req.type = HTTP_POST;
    req.resource = "/echo";
    req.version = HTTP_VER_1_1;
    // The chunked flag makes the body go out through httpc_write_chunked once the request head has
    // been sent.
    ASSERT_EQ(0, http_prepare_req(s, &req, HDR_ADD_DEFAULT_USER_AGENT | HDR_ADD_TYPE_CHUNKED));
    ASSERT_EQ(0, http_send_request(s, &req));
    // 50000 bytes in pieces of 7777 make six full pieces (46662 bytes) and a last one of 3338.
    for (size_t at = 0; at < body.size(); at += 7777) {
        const std::string piece = body.substr(at, 7777);
        ASSERT_EQ(0, httpc_write_chunked(s, piece.data(), static_cast<INT_T>(piece.size())));
    }
    // A zero-length write sends the terminating chunk. Only then is the state STATE_END_CHUNK and
    // the response header read.
    ASSERT_EQ(0, httpc_write_chunked(s, nullptr, 0));
    EXPECT_EQ(STATE_END_CHUNK, http_session_chunk_state(s));
    http_resp_t* resp = nullptr;
    ASSERT_EQ(0, http_get_response_hdr(s, &resp));
    EXPECT_EQ(200, resp->status_code);
    std::string echoed;
    char buf[3000];
    INT_T n = 0;
    // Reads until http_read_content returns 0 at the end of the body. A negative return would also
    // leave the loop, and the check on n tells the two apart.
    while ((n = http_read_content(s, buf, sizeof buf)) > 0) {
        echoed.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(0, n);
    EXPECT_TRUE(echoed == body) << "chunked upload not echoed";
    http_close_session(&s);
    EXPECT_EQ(nullptr, s);
}

TEST_P(HttpcNginxPeer, PutStoredByteForByte)
{
    const std::string body = httpctest::random_bytes(30000, 11);
    Got got;
    EXPECT_EQ(OPRT_OK, http_inf_client_put(url("/dav/up/one.bin").c_str(), collect,
                                           reinterpret_cast<const BYTE_T*>(body.data()),
                                           static_cast<UINT_T>(body.size()), nullptr, nullptr, &got));
    EXPECT_EQ(201, got.status);
    // Reads the file nginx wrote under its root, so the check covers what the server stored and
    // not only its status.
    EXPECT_TRUE(ravu_test::read_file(nginx_.www("dav/up/one.bin")) == body) << "stored file differs";
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpcNginxPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Plain"; });

// The name's cached address answers, but not with TLS (nginx's plain port):
// the refused handshake empties the name's slot, so the next open looks the
// name up afresh instead of going back to an address that cannot be the
// cloud. A good open keeps its slot: the next one is not looked up.
TEST(HttpcNameCache, AFailedHandshakeLooksTheNameUpAfresh)
{
    httpctest::env_up();
    Nginx nginx;
    ASSERT_TRUE(nginx.ok());
    // An https URL on the plain HTTP port: the name resolves and the connection opens, but the TLS
    // handshake is refused.
    const std::string refused = "https://api.test:" + std::to_string(nginx.http_port()) + "/";
    const std::string good = "https://api.test:" + std::to_string(nginx.https_port()) + "/";
    // Empties the cache so that the first open of the first row is looked up.
    unw_clear_all_dns_cache();

    struct Row {
        const char* what;
        const std::string& url;
        bool opens;
        uint64_t lookups; // by the second of two opens
    } rows[] = {
        {"TLS refused at the cached address", refused, false, 1},
        {"TLS taken", good, true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        http_session_t s = nullptr;
        ASSERT_EQ(r.opens, http_open_session(&s, r.url.c_str(), 0, 0) == 0);
        http_close_session(&s);
        // Lookups are counted over the second open only; the first has filled the name's slot or,
        // on a refused handshake, emptied it.
        const uint64_t before = plat_resolver_lookups();
        ASSERT_EQ(r.opens, http_open_session(&s, r.url.c_str(), 0, 0) == 0);
        http_close_session(&s);
        // The refused row expects 1 lookup because its slot was emptied. The good row expects 0
        // because the cached address is reused.
        EXPECT_EQ(r.lookups, plat_resolver_lookups() - before);
    }
    httpctest::env_down();
}

} // namespace
