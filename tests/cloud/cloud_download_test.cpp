// The resumable firmware download and its file HMAC, against the local
// cloud's /files/ route (scripted cuts, servers without ranges) and nginx.
#include "cloud/api/gw_file_download.h"
#include "cloud_api_test_util.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace cloud_download_test
{

using apitest::ApiCloud;

namespace
{

constexpr UINT_T kFileLen = 150000;
const std::string kHmacKey = "fw-hmac-key-0123";

// A consumer that keeps what it takes and, like a flash writer, leaves a tail
// of each delivery under 1024 bytes for later, until the last one.
struct Sink {
    std::string got;
    UINT_T calls = 0;
    UINT_T max_offset = 0;
    bool hold_all = false;
};

INT_T sink_cb(VOID_T* priv, UINT_T total, UINT_T offset, BYTE_T* buf, UINT_T len, UINT_T* remain)
{
    auto* s = static_cast<Sink*>(priv);
    ++s->calls;
    s->max_offset = std::max(s->max_offset, offset);
    if (s->hold_all) {
        *remain = len;
        return 0;
    }
    const UINT_T take = offset >= total ? len : len / 1024 * 1024;
    s->got.append(reinterpret_cast<char*>(buf), take);
    *remain = len - take;
    return 0;
}

std::string python_hmac(const std::string& path)
{
    return ravu_test::run_command(
        std::string(RAVU_PYTHON) +
        " -c 'import hashlib,hmac,sys; d=open(sys.argv[1],\"rb\").read(); "
        "print(hmac.new(sys.argv[2].encode(), "
        "hashlib.sha256(d).hexdigest().upper().encode(), hashlib.sha256).hexdigest())' " +
        path + " " + kHmacKey);
}

std::string hex(const BYTE_T* d, size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += k[d[i] >> 4];
        s += k[d[i] & 15];
    }
    return s + "\n";
}

class DownloadFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        httpctest::env_up();
        ApiCloud::get().fresh();
        data_ = httpctest::random_bytes(kFileLen, 41);
        ravu_test::write_file(ApiCloud::get().sim().file("fw.bin"), data_);
        url_ = "https://api.test:" + std::to_string(ApiCloud::get().sim().https_port()) + "/files/fw.bin";
    }
    void TearDown() override { httpctest::env_down(); }

    OPERATE_RET download(Sink* s, BYTE_T* hmac_out, UINT_T offered = kFileLen)
    {
        return http_gw_download_file(url_.c_str(), 4096, sink_cb, s, offered,
                                     reinterpret_cast<const BYTE_T*>(kHmacKey.data()),
                                     static_cast<UINT_T>(kHmacKey.size()), hmac_out);
    }
    // The first GET answered 206 from 0 and cut after `cut` bytes of answer.
    void script_cut(size_t cut)
    {
        std::string b64(((data_.size() + 2) / 3) * 4 + 1, '\0');
        ravu_base64_encode(reinterpret_cast<const BYTE_T*>(data_.data()), b64.data(),
                           static_cast<INT_T>(data_.size()));
        b64.resize(std::strlen(b64.c_str()));
        ApiCloud::get().sim().script(R"({"match":{"path":"/files/fw.bin"},"times":1,"answer":{"status":206,)"
                                     R"("headers":[["Accept-Ranges","bytes"],["Content-Range","bytes 0-)" +
                                     std::to_string(kFileLen - 1) + "/" + std::to_string(kFileLen) +
                                     R"("]],"body_b64":")" + b64 + R"(","faults":{"cut_after":)" +
                                     std::to_string(cut) + "}}}");
    }
    std::string data_;
    std::string url_;
};

class CloudDownloadPeer : public DownloadFixture
{
};
class CloudDownloadSlow : public DownloadFixture
{
};

} // namespace

TEST_F(CloudDownloadPeer, WholeFileAndItsHmac)
{
    Sink s;
    BYTE_T hmac[32] = {};
    ASSERT_EQ(OPRT_OK, download(&s, hmac));
    EXPECT_TRUE(s.got == data_);
    EXPECT_EQ(python_hmac(ApiCloud::get().sim().file("fw.bin")), hex(hmac, sizeof hmac));
    const auto journal = ApiCloud::get().sim().journal();
    ASSERT_EQ(1u, journal.size());
}

// A server that refuses ranges gets one full GET while nothing was received.
TEST_F(CloudDownloadPeer, NoRangesAtTheStartFallsBackToOneFullGet)
{
    ApiCloud::get().sim().state("files", R"({"ranges":"none"})");
    Sink s;
    BYTE_T hmac[32] = {};
    ASSERT_EQ(OPRT_OK, download(&s, hmac));
    EXPECT_TRUE(s.got == data_);
    EXPECT_EQ(python_hmac(ApiCloud::get().sim().file("fw.bin")), hex(hmac, sizeof hmac));
    const auto journal = ApiCloud::get().sim().journal();
    ASSERT_EQ(2u, journal.size());
    bool ranged = false;
    for (const auto& h : journal[1].headers) {
        ranged = ranged || h.first == "Range";
    }
    EXPECT_FALSE(ranged);
}

TEST_F(CloudDownloadPeer, RefusedAnswersAndConsumers)
{
    // A chunked answer, to the ranged and to the full GET.
    std::string body(1000, 'c');
    ApiCloud::get().sim().script(R"({"match":{"path":"/files/fw.bin"},"times":0,"answer":{"status":200,)"
                                 R"("framing":"chunked","body_text":")" +
                                 body + R"("}})");
    Sink s;
    BYTE_T hmac[32] = {};
    EXPECT_EQ(OPRT_COM_ERROR, download(&s, hmac));
    EXPECT_TRUE(s.got.empty());

    // A consumer that never takes anything fills the buffer: the download ends.
    ApiCloud::get().fresh();
    Sink hold;
    hold.hold_all = true;
    EXPECT_EQ(OPRT_COM_ERROR, download(&hold, hmac));
    EXPECT_EQ(1u, ApiCloud::get().sim().journal().size());
}

// The offered size bounds the file whatever the host does: an answer of any
// other length is refused before the consumer sees a byte, and not asked again.
TEST_F(CloudDownloadPeer, AnswersOtherThanTheOfferedSizeAreRefusedUnread)
{
    struct Row {
        const char* what;
        const char* files_state;
        UINT_T offered;
        const char* script; // an answer to every file GET, or none
    } rows[] = {
        {"ranges ignored, file longer", R"({"ranges":"ignore"})", 1000, nullptr},
        {"no ranges (full GET), file longer", R"({"ranges":"none"})", 1000, nullptr},
        {"ranges ignored, file shorter", R"({"ranges":"ignore"})", kFileLen + 1, nullptr},
        {"ranges served, file shorter", R"({"ranges":"bytes"})", kFileLen + 1, nullptr},
        {"no ranges, file shorter", R"({"ranges":"none"})", kFileLen + 1, nullptr},
        {"no length, read to the close", R"({"ranges":"bytes"})", 1000,
         R"({"status":200,"framing":"none","body_text":"0123456789"})"},
        {"error page of the offered length", R"({"ranges":"bytes"})", 10,
         R"({"status":404,"body_text":"not found!"})"},
        // An offer of no size bounds nothing: refused before any request.
        {"offered size 0", R"({"ranges":"bytes"})", 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ApiCloud::get().fresh();
        ApiCloud::get().sim().state("files", r.files_state);
        if (r.script != nullptr) {
            ApiCloud::get().sim().script(
                std::string(R"({"match":{"path":"/files/fw.bin"},"times":0,"answer":)") + r.script + "}");
        }
        Sink s;
        BYTE_T hmac[32] = {};
        EXPECT_NE(OPRT_OK, download(&s, hmac, r.offered));
        EXPECT_EQ(0u, s.calls);
        EXPECT_TRUE(s.got.empty());
        // The ranged GET and at most the one full GET: a refusal is final;
        // no size, no request at all.
        if (r.offered == 0) {
            EXPECT_EQ(0u, ApiCloud::get().sim().journal().size());
        } else {
            EXPECT_LE(ApiCloud::get().sim().journal().size(), 2u);
        }
    }
}

// A host that honours ranges serves only what was offered of a longer file:
// the consumer sees exactly the offered bytes, offsets never past them.
TEST_F(CloudDownloadPeer, LongerFileOverRangesDeliversOnlyTheOffer)
{
    Sink s;
    BYTE_T hmac[32] = {};
    ASSERT_EQ(OPRT_OK, download(&s, hmac, 1000));
    EXPECT_TRUE(s.got == data_.substr(0, 1000));
    EXPECT_EQ(1000u, s.max_offset);
}

TEST_F(CloudDownloadPeer, NginxServesTheSameHmac)
{
    cloudtest::Nginx nginx;
    ASSERT_TRUE(nginx.ok());
    ravu_test::write_file(nginx.www("files/fw.bin"), data_);
    url_ = "https://api.test:" + std::to_string(nginx.https_port()) + "/files/fw.bin";
    Sink s;
    BYTE_T hmac[32] = {};
    ASSERT_EQ(OPRT_OK, download(&s, hmac));
    EXPECT_TRUE(s.got == data_);
    EXPECT_EQ(python_hmac(nginx.www("files/fw.bin")), hex(hmac, sizeof hmac));
}

// A cut answer: the next attempt, about 5 s later, asks for the rest, and the
// consumer sees every byte once.
TEST_F(CloudDownloadSlow, CutDownloadResumesWithTheRest)
{
    script_cut(60000);
    Sink s;
    BYTE_T hmac[32] = {};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(OPRT_OK, download(&s, hmac));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    EXPECT_TRUE(s.got == data_);
    EXPECT_EQ(python_hmac(ApiCloud::get().sim().file("fw.bin")), hex(hmac, sizeof hmac));
    const auto journal = ApiCloud::get().sim().journal();
    ASSERT_EQ(2u, journal.size());
    std::string range;
    for (const auto& h : journal[1].headers) {
        range = h.first == "Range" ? h.second : range;
    }
    // The answer's head is under 200 bytes: the rest starts a little before 60000.
    const unsigned from = static_cast<unsigned>(std::stoul(range.substr(6)));
    EXPECT_GT(from, 59800u);
    EXPECT_LT(from, 60000u);
    EXPECT_EQ("bytes=" + std::to_string(from) + "-" + std::to_string(kFileLen - 1), range);
}

// A server that cannot resume at an offset ends the download: its whole file
// from byte 0 must never be appended at the offset.
TEST_F(CloudDownloadSlow, ServerThatCannotResumeEndsTheDownload)
{
    script_cut(60000);
    ApiCloud::get().sim().state("files", R"({"ranges":"ignore"})");
    Sink s;
    BYTE_T hmac[32] = {};
    EXPECT_EQ(OPRT_HTTP_NOT_SUPPORT_RANGE, download(&s, hmac));
    ASSERT_LT(s.got.size(), data_.size());
    EXPECT_TRUE(s.got == data_.substr(0, s.got.size()));
    EXPECT_EQ(2u, ApiCloud::get().sim().journal().size());
}

// The floor rule on both sides of each figure: nothing is judged within the
// grace period (its end included); after it the average must reach the floor
// (equal passes); a floor of 0 never ends a download; no figure wraps.
TEST(DownloadFloor, BothSidesOfTheGraceAndTheFloor)
{
    struct Row {
        UINT_T received;
        uint64_t elapsed_ms;
        UINT_T floor_bps;
        uint64_t grace_ms;
        bool slow;
    } rows[] = {
        {0, 30000, 32768, 30000, false},
        {0, 30001, 32768, 30000, true},
        {1310720, 40000, 32768, 30000, false}, // 32,768 bytes/s x 40 s
        {1310719, 40000, 32768, 30000, true},
        {32768, 1000, 32768, 0, false},
        {32767, 1000, 32768, 0, true},
        {0, 1ULL << 40, 0, 30000, false},
        // 4 GiB at 32,768 bytes/s lasts 131,071,999.97 ms: no figure wraps.
        {4294967295u, 131071999, 32768, 30000, false},
        {4294967295u, 131072000, 32768, 30000, true},
        {0, 1ULL << 40, 999999999, 999999999000ULL, true},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.slow ? TRUE : FALSE,
                  httpc_get_file_too_slow(r.received, r.elapsed_ms, r.floor_bps, r.grace_ms))
            << r.received << " bytes in " << r.elapsed_ms << " ms, floor " << r.floor_bps << " grace "
            << r.grace_ms;
    }
}

// Hosts too slow for the floor (here 20,000 bytes/s after 2 s): one that
// never answers, one that cuts each answer after a few bytes of body, and
// one that trickles 2,000 bytes a second. Each download is given up with
// -941 long before its 20 tries would end; a host at full speed under the
// same floor brings the whole file. The figures are printed.
TEST_F(CloudDownloadSlow, HostsBelowTheFloorRateAreGivenUp)
{
    ASSERT_EQ(0, plat_setting_set(HTTP_FILE_FLOOR_SETTING, "20000"));
    ASSERT_EQ(0, plat_setting_set(HTTP_FILE_GRACE_SETTING, "2"));
    std::string b64(((data_.size() + 2) / 3) * 4 + 1, '\0');
    ravu_base64_encode(reinterpret_cast<const BYTE_T*>(data_.data()), b64.data(),
                       static_cast<INT_T>(data_.size()));
    b64.resize(std::strlen(b64.c_str()));
    std::string trickle;
    for (size_t at = 2000; at < kFileLen; at += 2000) {
        trickle += (trickle.empty() ? "" : ",") + std::to_string(at);
    }
    struct Row {
        const char* what;
        const char* files_state;
        std::string script; // an answer to every file GET, or none
        OPERATE_RET rc;
        size_t requests;
    } rows[] = {
        {"never answers", R"({"ranges":"bytes","cut_after":null})",
         R"({"status":200,"body_b64":")" + b64 + R"(","faults":{"hold_ms":120000}})", OPRT_HTTP_FILE_TOO_SLOW,
         1},
        {"cuts each answer", R"({"ranges":"bytes","cut_after":400})", "", OPRT_HTTP_FILE_TOO_SLOW, 1},
        {"trickles", R"({"ranges":"bytes","cut_after":null})",
         R"({"status":200,"body_b64":")" + b64 + R"(","faults":{"split":[)" + trickle +
             R"(],"pause_ms":1000}})",
         OPRT_HTTP_FILE_TOO_SLOW, 1},
        {"full speed", R"({"ranges":"bytes","cut_after":null})", "", OPRT_OK, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ApiCloud::get().fresh();
        ApiCloud::get().sim().state("files", r.files_state);
        if (!r.script.empty()) {
            ApiCloud::get().sim().script(R"({"match":{"path":"/files/fw.bin"},"times":0,"answer":)" +
                                         r.script + "}");
        }
        Sink s;
        BYTE_T hmac[32] = {};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(r.rc, download(&s, hmac));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("[ figures  ] %s: %zu of %u bytes in %lld ms, %zu requests\n", r.what, s.got.size(),
                    kFileLen, static_cast<long long>(ms), ApiCloud::get().sim().journal().size());
        EXPECT_EQ(r.requests, ApiCloud::get().sim().journal().size());
        EXPECT_EQ(r.rc == OPRT_OK, s.got == data_);
    }
    plat_setting_set(HTTP_FILE_FLOOR_SETTING, std::to_string(HTTP_FILE_FLOOR_DEFAULT_BPS));
    plat_setting_set(HTTP_FILE_GRACE_SETTING, std::to_string(HTTP_FILE_GRACE_DEFAULT_S));
}

// Hosts that spend their time before the body, not in it: the header of the
// first answer trickled a byte a second; a first answer of most of the image,
// cut, then the next answer's header trickled (a stall between answers); a
// header of 4,095 bytes (all the buffer takes) sent 50 bytes a second. Each
// read stays within its own 10 s wait, so only the floor rate ends them: the
// download is given up by the floor's due time (its grace, or the bytes of
// the image received at the floor rate), plus one network wait at most.
TEST_F(CloudDownloadSlow, NoHostHoldsTheDownloadPastTheFloorBeforeItsBody)
{
    constexpr UINT_T kFloor = 20000;
    constexpr UINT_T kGraceS = 2;
    constexpr long long kNetWaitMs = 10000;
    ASSERT_EQ(0, plat_setting_set(HTTP_FILE_FLOOR_SETTING, std::to_string(kFloor).c_str()));
    ASSERT_EQ(0, plat_setting_set(HTTP_FILE_GRACE_SETTING, std::to_string(kGraceS).c_str()));
    std::string b64(((data_.size() + 2) / 3) * 4 + 1, '\0');
    ravu_base64_encode(reinterpret_cast<const BYTE_T*>(data_.data()), b64.data(),
                       static_cast<INT_T>(data_.size()));
    b64.resize(std::strlen(b64.c_str()));
    const auto offsets = [](size_t step, size_t end) {
        std::string out;
        for (size_t at = step; at < end; at += step) {
            out += (out.empty() ? "" : ",") + std::to_string(at);
        }
        return out;
    };
    // "HTTP/1.1 200 OK\r\n", "X-Pad: <pad>\r\n", "Content-Length: 150000\r\n", "\r\n".
    const std::string pad(4095 - 17 - 9 - 24 - 2, 'p');
    const std::string whole = R"({"status":200,"body_b64":")" + b64 + "\"";
    constexpr UINT_T kFirstAnswer = 130000;
    struct Row {
        const char* what;
        bool first_cut; // a first answer of kFirstAnswer bytes of the image, then cut
        std::string answer;
        size_t requests;
    } rows[] = {
        {"head trickled", false,
         whole + R"(,"faults":{"split":[)" + offsets(1, 120) + R"(],"pause_ms":1000}})", 1},
        {"stall between answers", true,
         R"({"status":206,"headers":[["Content-Range","bytes 129957-149999/150000"]],"body_b64":")" + b64 +
             R"(","faults":{"split":[)" + offsets(1, 120) + R"(],"pause_ms":1000}})",
         2},
        {"a header of 4,095 bytes", false,
         R"({"status":200,"headers":[["X-Pad",")" + pad + R"("]],"body_b64":")" + b64 +
             R"(","faults":{"split":[)" + offsets(50, 4095) + R"(],"pause_ms":1000}})",
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ApiCloud::get().fresh();
        ApiCloud::get().sim().state("files", R"({"ranges":"bytes","cut_after":null})");
        UINT_T image = 0;
        if (r.first_cut) {
            // The head of script_cut's answer is 103 bytes: the cut leaves kFirstAnswer of the image.
            script_cut(kFirstAnswer + 103);
            image = kFirstAnswer;
        }
        ApiCloud::get().sim().script(R"({"match":{"path":"/files/fw.bin"},"times":0,"answer":)" + r.answer +
                                     "}");
        Sink s;
        BYTE_T hmac[32] = {};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(OPRT_HTTP_FILE_TOO_SLOW, download(&s, hmac));
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        const long long due_ms = std::max<long long>(kGraceS * 1000LL, image * 1000LL / kFloor);
        std::printf("[ figures  ] %s: given up after %lld ms (floor due at %lld ms), %zu requests\n", r.what,
                    ms, due_ms, ApiCloud::get().sim().journal().size());
        EXPECT_LE(ms, due_ms + kNetWaitMs);
        EXPECT_EQ(r.requests, ApiCloud::get().sim().journal().size());
        EXPECT_LE(s.max_offset, image);
    }
    plat_setting_set(HTTP_FILE_FLOOR_SETTING, std::to_string(HTTP_FILE_FLOOR_DEFAULT_BPS));
    plat_setting_set(HTTP_FILE_GRACE_SETTING, std::to_string(HTTP_FILE_GRACE_DEFAULT_S));
}

// The defaults, no setting given: half a minute of grace. A host that holds
// its answer 4 s and then sends at full speed brings the whole file (a grace
// ten times shorter would give it up); a host that never answers is given up
// within the grace and one network wait (a grace ten times longer would not).
TEST_F(CloudDownloadSlow, TheDefaultGraceIsHalfAMinute)
{
    // No override of either setting (the trust anchor set again as the fixture sets it).
    plat_setting_reset();
    plat_setting_set(RAVU_TLS_CA_SETTING, "/ca.pem");
    ASSERT_EQ(std::string(), plat_setting(HTTP_FILE_GRACE_SETTING, ""));
    ASSERT_EQ(std::string(), plat_setting(HTTP_FILE_FLOOR_SETTING, ""));
    std::string b64(((data_.size() + 2) / 3) * 4 + 1, '\0');
    ravu_base64_encode(reinterpret_cast<const BYTE_T*>(data_.data()), b64.data(),
                       static_cast<INT_T>(data_.size()));
    b64.resize(std::strlen(b64.c_str()));
    struct Row {
        const char* what;
        int hold_ms;
        OPERATE_RET rc;
        long long within_ms;
    } rows[] = {
        {"holds its answer 4 s", 4000, OPRT_OK, 30000},
        {"never answers", 600000, OPRT_HTTP_FILE_TOO_SLOW, 30000 + 10000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ApiCloud::get().fresh();
        ApiCloud::get().sim().script(R"({"match":{"path":"/files/fw.bin"},"times":0,"answer":{"status":200,)"
                                     R"("body_b64":")" +
                                     b64 + R"(","faults":{"hold_ms":)" + std::to_string(r.hold_ms) + "}}}");
        Sink s;
        BYTE_T hmac[32] = {};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(r.rc, download(&s, hmac));
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        std::printf("[ figures  ] %s: %lld ms\n", r.what, ms);
        EXPECT_LE(ms, r.within_ms);
    }
}

TEST_F(CloudDownloadPeer, PictureIntoTheCallersBuffer)
{
    std::string buf(kFileLen + 100, '\0');
    HTTP_DOWN_PIC_S pic{0, reinterpret_cast<BYTE_T*>(buf.data()), static_cast<UINT_T>(buf.size()), 0};
    ASSERT_EQ(OPRT_OK, http_gw_download_pic(url_.c_str(), &pic));
    EXPECT_EQ(kFileLen, pic.recv);
    EXPECT_EQ(kFileLen, pic.cap);
    EXPECT_TRUE(buf.substr(0, kFileLen) == data_);
}

} // namespace cloud_download_test
