// The frame sniffer: the classifier over hand-made frames and every
// truncation of them, then the whole sniffer on the fake radio playing
// captures the Python side made (hopping, locking, the time-out, each encoding).
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device/prov/ak_bc.h"
#include "device/prov/wf_nw_cfg.h"
#include "device_env.h"
#include "prov_peer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;
using provtest::rec;

// ------------------------------------------------------------ classifier

struct Seen {
    std::string kind;
    int from = -1;
    int seq = -1;
    int chan = -1;
    int len = -1;
    Bytes src, bssid;
};
std::vector<Seen> s_seen;

const WF_SNIFF_CBS_S kCbs = {
    [](const BYTE_T*, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T from, USHORT_T seq) {
        s_seen.push_back({"bc", from, seq, -1, len, Bytes(src, src + 6), Bytes(bssid, bssid + 6)});
    },
    [](const BYTE_T*, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len) {
        s_seen.push_back({"mc", -1, -1, -1, len, Bytes(src, src + 6), Bytes(bssid, bssid + 6)});
    },
    [](const MIMO_IF_S* m) {
        s_seen.push_back({"mimo", -1, -1, m->channel, m->len, {}, {}});
    },
    [](const BYTE_T*, BYTE_T, const BYTE_T* bssid, BYTE_T channel) {
        s_seen.push_back({"beacon", -1, -1, channel, -1, {}, Bytes(bssid, bssid + 6)});
    },
};

const Bytes kAp = {2, 0xAA, 0, 0, 0, 1};
const Bytes kSta = {2, 0x55, 0, 0, 0, 2};
const Bytes kBcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kMcast = {0x01, 0x00, 0x5E, 0x78, 'Z', 'Q'};

Bytes data_frame(int ds, const Bytes& a1, const Bytes& a2, const Bytes& a3, int seq, size_t payload)
{
    Bytes f = {0x08, static_cast<unsigned char>(ds), 0, 0};
    f.insert(f.end(), a1.begin(), a1.end());
    f.insert(f.end(), a2.begin(), a2.end());
    f.insert(f.end(), a3.begin(), a3.end());
    f.push_back(static_cast<unsigned char>((seq << 4) & 0xFF));
    f.push_back(static_cast<unsigned char>(seq >> 4));
    f.resize(f.size() + payload, 0);
    return f;
}

Bytes beacon(const Bytes& bssid, int chan)
{
    Bytes f = {0x80, 0, 0, 0};
    f.insert(f.end(), kBcast.begin(), kBcast.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.resize(36, 0);
    const std::string ssid = "net";
    f.push_back(0);
    f.push_back(static_cast<unsigned char>(ssid.size()));
    f.insert(f.end(), ssid.begin(), ssid.end());
    for (unsigned char b : {1, 2, 0x82, 0x84, 3, 1}) {
        f.push_back(b);
    }
    f.push_back(static_cast<unsigned char>(chan));
    return f;
}

Bytes mimo(int chan, int len)
{
    return {0xFF,
            0xD8,
            0,
            0,
            0,
            2,
            0,
            0,
            0,
            static_cast<unsigned char>(len & 0xFF),
            static_cast<unsigned char>(len >> 8),
            static_cast<unsigned char>(chan),
            7};
}

TEST(SnifferClassifier, FramesAndEveryTruncation)
{
    struct Case {
        const char* name;
        Bytes frame;
        std::string kind; // "" none
        int from;
    };
    const Case cases[] = {
        {"beacon", beacon(kAp, 13), "beacon", -1},
        {"to_ds_broadcast", data_frame(1, kAp, kSta, kBcast, 100, 40), "bc", 0},
        {"from_ds_broadcast", data_frame(2, kBcast, kAp, kSta, 4095, 40), "bc", 1},
        {"from_ds_multicast", data_frame(2, kMcast, kAp, kSta, 7, 10), "mc", -1},
        {"to_ds_multicast", data_frame(1, kAp, kSta, kMcast, 7, 10), "mc", -1},
        {"both_ds_bits", data_frame(3, kBcast, kAp, kSta, 7, 40), "", -1},
        {"no_ds_bits", data_frame(0, kBcast, kAp, kSta, 7, 40), "", -1},
        {"unicast", data_frame(2, kSta, kAp, kSta, 7, 40), "", -1},
        {"mimo", mimo(6, 300), "mimo", -1},
        {"management", Bytes(40, 0x40), "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_seen.clear();
        wf_nw_cfg_classify(c.frame.data(), static_cast<USHORT_T>(c.frame.size()), &kCbs);
        if (c.kind.empty()) {
            EXPECT_TRUE(s_seen.empty());
            continue;
        }
        ASSERT_EQ(s_seen.size(), 1U);
        EXPECT_EQ(s_seen[0].kind, c.kind);
        if (c.kind == "bc" || c.kind == "mc") {
            EXPECT_EQ(s_seen[0].src, kSta); // the address positions of each direction
            EXPECT_EQ(s_seen[0].bssid, kAp);
            EXPECT_EQ(s_seen[0].len, static_cast<int>(c.frame.size()));
        }
        if (c.kind == "bc") {
            EXPECT_EQ(s_seen[0].from, c.from);
            EXPECT_EQ(s_seen[0].seq, c.from == 0 ? 100 : 4095);
        }
        if (c.kind == "beacon") {
            EXPECT_EQ(s_seen[0].chan, 13);
            EXPECT_EQ(s_seen[0].bssid, kAp);
        }
        if (c.kind == "mimo") {
            EXPECT_EQ(s_seen[0].chan, 6);
            EXPECT_EQ(s_seen[0].len, 300);
        }
        // Every shorter copy, in a buffer of exactly that size: shorter than
        // its kind needs, nothing is handed on and nothing is read beyond it.
        const size_t need = c.kind == "mimo" ? 13 : c.kind == "beacon" ? c.frame.size() : 24;
        for (size_t n = 1; n < c.frame.size(); ++n) {
            s_seen.clear();
            const Bytes cut(c.frame.begin(), c.frame.begin() + static_cast<long>(n));
            wf_nw_cfg_classify(cut.data(), static_cast<USHORT_T>(n), &kCbs);
            EXPECT_EQ(s_seen.size(), n >= need ? 1U : 0U) << n;
        }
    }
}

// ------------------------------------------------------------ the sniffer on the fake radio

class SnifferRadio : public ::testing::Test
{
protected:
    void SetUp() override
    {
        devtest::start_runners();
        devtest::radio_reset();
        rec().clear();
        wf_nw_wifi_switch_signal_channel_time_set(20);
        wf_nw_cfg_set_timeout_ms(30000);
    }
    void TearDown() override
    {
        wf_nw_cfg_stop();
        devtest::radio_reset();
        wf_nw_wifi_switch_signal_channel_time_set(400);
        wf_nw_cfg_set_timeout_ms(30000);
    }
    // Makes the captures of a spec (JSON) in a folder of this test.
    void make_captures(const std::string& spec)
    {
        ravu_test::run_command("rm -f " + dir_.path() + "/ch*.pcap");
        provtest::py({"capture", dir_.path(), spec});
        ASSERT_GT(devtest::radio_load_captures(dir_.path()), 0) << spec;
    }
    static std::vector<int> channel_log()
    {
        std::lock_guard<std::mutex> g(devtest::wifi().m);
        return devtest::wifi().channel_log;
    }
    static bool finished()
    {
        std::lock_guard<std::mutex> g(rec().m);
        return !rec().finishes.empty();
    }
    ravu_test::TempDir dir_{"/tmp/ravu_sniff_"};
};

// What the finish callback of enrolment does: it only records here.
VOID_T record_finish(INT_T type, WL_CFG_COM_IF_S* w)
{
    provtest::finish_cb(type, w);
}

TEST_F(SnifferRadio, HopListFromScanAndBeacons)
{
    // An empty or a failed scan: 1 to 14, cycling.
    for (int scan_result : {0, -1}) {
        {
            std::lock_guard<std::mutex> g(devtest::wifi().m);
            devtest::wifi().scan_result = scan_result;
        }
        ASSERT_EQ(wf_nw_cfg_start(record_finish), 0);
        ASSERT_TRUE(ravu_test::wait_until([] { return channel_log().size() >= 16; }));
        auto log = channel_log();
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(log[i], static_cast<int>(i % 14) + 1) << i << " scan " << scan_result;
        }
        wf_nw_cfg_stop();
        devtest::radio_reset();
    }

    // APs on 6, 11, 6 (and ones with a zero BSSID, channel 0 or 15: ignored);
    // a beacon heard on 6 of a network the scan missed, on 13, adds 13.
    {
        std::lock_guard<std::mutex> g(devtest::wifi().m);
        devtest::wifi().scan = {
            devtest::radio_ap("a", {2, 0, 0, 0, 0, 6}, 6), devtest::radio_ap("b", {2, 0, 0, 0, 0, 11}, 11),
            devtest::radio_ap("c", {2, 0, 0, 0, 1, 6}, 6), devtest::radio_ap("z", {0, 0, 0, 0, 0, 0}, 3),
            devtest::radio_ap("d", {2, 0, 0, 0, 0, 9}, 0), devtest::radio_ap("e", {2, 0, 0, 0, 0, 8}, 15)};
    }
    devtest::radio_set_capture(6, {beacon({2, 0xBB, 0, 0, 0, 13}, 13)});
    ASSERT_EQ(wf_nw_cfg_start(record_finish), 0);
    WF_NW_CFG_VIEW_S v{};
    ASSERT_TRUE(ravu_test::wait_until([&] {
        wf_nw_cfg_view(&v);
        return v.cb_num == 3;
    }));
    EXPECT_EQ(v.chan_buf[0], 6);
    EXPECT_EQ(v.chan_buf[1], 11);
    EXPECT_EQ(v.chan_buf[2], 13);
    ASSERT_TRUE(ravu_test::wait_until([] { return channel_log().size() >= 8; }));
    for (int c : channel_log()) {
        EXPECT_TRUE(c == 6 || c == 11 || c == 13) << c;
    }
}

TEST_F(SnifferRadio, EachEncodingDecodesFromNoisyHoppingCaptures)
{
    struct Case {
        const char* spec;
        int type;
        std::string ssid, pw, token;
        int random;
    };
    const Case cases[] = {
        {R"({"encoding":"airkiss","channel":6,"noise_channels":[1,11],"ssid":"home-net","password":"s3cret pass","random":90})",
         NW_CFG_TYPE_AIRKISS, "home-net", "s3cret pass", "", 90},
        {R"({"encoding":"airkiss","channel":6,"noise_channels":[1,11],"directions":[1],"ssid":"one way","password":"from the ap","random":3})",
         NW_CFG_TYPE_AIRKISS, "one way", "from the ap", "", 3},
        {R"({"encoding":"airkiss","channel":11,"noise_channels":[1,6],"mimo":true,"ssid":"mimo","password":"records","random":200})",
         NW_CFG_TYPE_AIRKISS, "mimo", "records", "", 200},
        {R"({"encoding":"bclen","channel":3,"noise_channels":[1,11],"retransmit":true,"ssid":"bc-len","password":"pw 123","token":"AbCdEf0123456789"})",
         NW_CFG_TYPE_BC_LEN, "bc-len", "pw 123", "AbCdEf0123456789", -1},
        {R"({"encoding":"ez","channel":9,"noise_channels":[1,6],"ssid":"ez-net","password":"ez password","token":"tok","key":"k5n2v8q1x6w3r9t4"})",
         NW_CFG_TYPE_EZ, "ez-net", "ez password", "tok", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        devtest::radio_reset();
        rec().clear();
        make_captures(c.spec);
        ASSERT_EQ(wf_nw_cfg_start(record_finish), 0);
        ASSERT_TRUE(ravu_test::wait_until(finished));
        {
            std::lock_guard<std::mutex> g(rec().m);
            EXPECT_EQ(rec().finishes[0].type, c.type);
            EXPECT_EQ(rec().finishes[0].ssid, c.ssid);
            EXPECT_EQ(rec().finishes[0].passwd, c.pw);
            EXPECT_EQ(rec().finishes[0].token, c.token);
        }
        if (c.random >= 0) {
            EXPECT_EQ(get_airkiss_random(), c.random);
        }
        wf_nw_cfg_stop();
        EXPECT_FALSE(devtest::radio_sniffing());
    }
}

TEST_F(SnifferRadio, LockPrefersTheAccessPointsChannelAndTimesOut)
{
    // The transmission is heard on 7 (leakage), the scan saw its BSSID on 6.
    {
        std::lock_guard<std::mutex> g(devtest::wifi().m);
        devtest::wifi().scan = {devtest::radio_ap("home", {2, 0, 0, 0, 0, 6}, 6),
                                devtest::radio_ap("other", {2, 0, 0, 0, 0, 7}, 7)};
    }
    make_captures(
        R"({"encoding":"bclen","channel":7,"noise":0,"bssid":"02:00:00:00:00:06","ssid":"s","password":"p","token":"t"})");
    wf_nw_cfg_set_timeout_ms(300);
    ASSERT_EQ(wf_nw_cfg_start(record_finish), 0);
    WF_NW_CFG_VIEW_S v{};
    ASSERT_TRUE(ravu_test::wait_until([&] {
        wf_nw_cfg_view(&v);
        return v.lock_chan != 0;
    }));
    EXPECT_EQ(v.lock_chan, 6);
    EXPECT_EQ(v.select, 1); // lock type 1 narrows to the broadcast-length receiver
    EXPECT_EQ(channel_log().back(), 6);
    // On 6 nothing more arrives: 300 ms later a fresh scan and hopping again.
    const int scans = devtest::wifi().scans.load();
    ASSERT_TRUE(ravu_test::wait_until([&] {
        wf_nw_cfg_view(&v);
        return devtest::wifi().scans > scans;
    }));
    EXPECT_TRUE(rec().finishes.empty());
}

TEST_F(SnifferRadio, SequenceFilterPerDirection)
{
    // Broadcast frames of one value stream: a repeat is dropped, 4095 -> 0
    // continues, a jump of 2049 is dropped, and the two directions are apart.
    struct Step {
        int ds;
        int seq;
    };
    // A broadcast-length guide split by filter cases: it locks only when exactly
    // the four guide frames get through.
    const std::vector<std::pair<Step, int>> frames = {
        {{1, 4094}, 51}, {{1, 4094}, 70}, {{1, 4095}, 53}, {{2, 9}, 99},
        {{1, 0}, 56},    {{1, 2049}, 80}, {{1, 1}, 60},
    };
    Bytes none;
    std::vector<Bytes> cap;
    for (const auto& [s, len] : frames) {
        const Bytes f = s.ds == 1 ? data_frame(1, kAp, kSta, kBcast, s.seq, static_cast<size_t>(len - 24))
                                  : data_frame(2, kBcast, kAp, kSta, s.seq, static_cast<size_t>(len - 24));
        cap.push_back(f);
    }
    devtest::radio_set_capture(5, cap);
    {
        std::lock_guard<std::mutex> g(devtest::wifi().m);
        devtest::wifi().scan = {devtest::radio_ap("home", {2, 0xAA, 0, 0, 0, 1}, 5)};
    }
    ASSERT_EQ(wf_nw_cfg_start(record_finish), 0);
    WF_NW_CFG_VIEW_S v{};
    ASSERT_TRUE(ravu_test::wait_until([&] {
        wf_nw_cfg_view(&v);
        return v.lock_chan == 5;
    }));
}
} // namespace

namespace
{
// Re-initialisation under load: the capture thread plays a guide that locks
// and beacons that fill the beacon list, at full rate, while the 1 ms time-out re-initialises again and again
// (a fresh scan, the scan result and beacon list freed each time); then the stop.
TEST(SnifferConcurrency, ReinitialisationUnderLoadThenStop)
{
    devtest::start_runners();
    devtest::radio_reset();
    {
        std::lock_guard<std::mutex> g(devtest::wifi().m);
        devtest::wifi().scan = {devtest::radio_ap("home", {2, 0xAA, 0, 0, 0, 1}, 4)};
    }
    std::vector<Bytes> cap;
    int seq = 0;
    for (int len : {51, 53, 56, 60}) {
        cap.push_back(data_frame(1, kAp, kSta, kBcast, seq++, static_cast<size_t>(len - 24)));
    }
    // Beacons make no progress: between two guides the 1 ms time-out falls due.
    // Each guide starts the time-out again and drops a time-out message still
    // queued, so the gap between guides must outlast the wait for "cmmod":
    // the 2000 beacons come five times over (the list keeps 2000), about a
    // second and a half at full rate even on a loaded machine.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 2000; ++i) {
            cap.push_back(
                beacon({2, 0xBB, 0, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)},
                       1 + i % 14));
        }
    }
    devtest::radio_set_capture(4, cap);
    wf_nw_wifi_switch_signal_channel_time_set(5);
    wf_nw_cfg_set_timeout_ms(1);
    ASSERT_EQ(wf_nw_cfg_start(record_finish), 0);
    // A few re-initialisations are enough to race the capture thread; under
    // ThreadSanitizer on a loaded machine each one can take seconds.
    EXPECT_TRUE(ravu_test::wait_until([] { return devtest::wifi().scans >= 4; }, std::chrono::seconds(60)))
        << devtest::wifi().scans << " scans, " << devtest::radio_frames_played() << " frames";
    EXPECT_EQ(wf_nw_cfg_stop(), 0);
    EXPECT_FALSE(devtest::radio_sniffing());
    const uint64_t played = devtest::radio_frames_played();
    EXPECT_GT(played, 0U);
    devtest::radio_reset();
    wf_nw_wifi_switch_signal_channel_time_set(400);
    wf_nw_cfg_set_timeout_ms(30000);
}
} // namespace

namespace
{
// tshark reads the synthetic captures independently of both sides: every
// frame's length, and every station frame's direction, addresses and
// sequence number as the generator meant them.
TEST(SnifferCapturePeer, TsharkReadsWhatTheGeneratorMeant)
{
    const char* specs[] = {
        R"({"encoding":"airkiss","channel":6,"noise_channels":[1,11],"retransmit":true,"ssid":"home","password":"pw","random":1})",
        R"({"encoding":"bclen","channel":3,"noise_channels":[1],"directions":[1],"ssid":"s","password":"p","token":"t"})",
        R"({"encoding":"ez","channel":9,"noise_channels":[6],"ssid":"ez","password":"pw","token":"t","key":"k5n2v8q1x6w3r9t4"})",
    };
    for (const char* spec : specs) {
        ravu_test::TempDir dir("/tmp/ravu_tshark_");
        provtest::py({"capture", dir.path(), spec});
        EXPECT_EQ(provtest::py({"check-tshark", dir.path()}), "ok\n") << spec;
    }
}
} // namespace
