// The engine's H.264 packetizer and frame lists: the NAL table, the ARQ index
// and list limits, a pusher and a sender on one list, and the whole clip
// packetized, depacketized by aiortc and decoded to the same frames.
#include "common/annexb_frames.h"
#include "common/golden.h"
#include "p2p/pool/guarded_pool.h"
#include "rtc/rtp/frame_list.h"
#include "rtc/rtp/h264_packetizer.h"
#include "rtc/rtp/rtp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtc_test_util.h"

namespace frame_list_test
{

namespace
{

// Size in bytes of each pool block, used for the standalone pools and for the lists' packet pools
// alike.
constexpr uint32_t kBlock = 1500;

// Builds one Annex B unit: a 4- or 3-byte start code, the header byte, then payload bytes cycling
// through 2..252. For example, nal(0x65, 1190) is 1195 bytes long.
std::vector<uint8_t> nal(uint8_t header, size_t payload, bool four = true)
{
    std::vector<uint8_t> v = four ? std::vector<uint8_t>{0, 0, 0, 1} : std::vector<uint8_t>{0, 0, 1};
    v.push_back(header);
    for (size_t i = 0; i < payload; ++i) {
        v.push_back(static_cast<uint8_t>(i % 251 + 2)); // never 0: no stray start code
    }
    return v;
}

// Points at the caller's bytes without copying them, so the vector must outlive the frame.
// timestamp is in ms, so a pts of 40000 µs gives 40.
ravu_p2p_rtc_frame_t frame_of(std::vector<uint8_t>& bytes, uint64_t pts_us, int type)
{
    ravu_p2p_rtc_frame_t f{};
    f.buf = bytes.data();
    f.size = static_cast<uint32_t>(bytes.size());
    f.len = f.size;
    f.pts = pts_us;
    f.timestamp = pts_us / 1000;
    f.frame_type = type;
    return f;
}

// Walks the frame's intrusive packet list and stops when the next link is the list head itself.
std::vector<ravu_p2p_rtc_rtp_packet*> packets_of(ravu_p2p_rtc_packetized_frame* f)
{
    std::vector<ravu_p2p_rtc_rtp_packet*> out;
    for (auto* p = ravu_p2p_rtc_packetized_frame_get_first_packet(f); p != nullptr;
         p = p->link.next == &f->packets ? nullptr
                                         : ravu_list_entry(p->link.next, ravu_p2p_rtc_rtp_packet, link)) {
        out.push_back(p);
    }
    return out;
}

// Creates the pool on construction and destroys it at scope exit. free() is the number of blocks
// not in use.
struct Pool {
    ravu_p2p_memory_pool* p;
    Pool(uint32_t count, uint32_t size) : p(ravu_p2p_memory_pool_create(count, size)) {}
    ~Pool() { ravu_p2p_memory_pool_destroy(p); }
    uint32_t free() const { return ravu_p2p_memory_pool_get_free_number(p); }
};

TEST(H264PacketizerTable, NalUnitsBecomeStapAOrFuA)
{
    Pool pool(16, kBlock);
    // 1190 bytes: one STAP-A carrying the one unit.
    std::vector<uint8_t> a = nal(0x65, 1190);
    ravu_p2p_rtc_frame_t fa = frame_of(a, 40000, ravu_p2p_rtc_frame_type_video_i);
    ravu_p2p_rtc_packetized_frame* f = ravu_p2p_rtc_packetized_frame_create(pool.p, &fa);
    ASSERT_NE(f, nullptr);
    auto pk = packets_of(f);
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(f->total_packet_number, 1u);
    EXPECT_EQ(pk[0]->payload_len, 1194u);
    EXPECT_EQ(pk[0]->total_len, 1206u);
    EXPECT_EQ(pk[0]->nack_budget, 3u);
    EXPECT_EQ(pk[0]->last, 1u);
    const uint8_t* pl = ravu_p2p_rtc_packet_payload(pk[0]);
    EXPECT_EQ(pl[0], 0x78); // NRI of 0x65, type 24
    EXPECT_EQ((pl[1] << 8) | pl[2], 1191);
    EXPECT_EQ(pl[3], 0x65);
    // Skips the 4-byte start code and the header byte on the input side, and the 3 STAP-A bytes
    // plus the header byte on the packet side.
    EXPECT_EQ(0, std::memcmp(pl + 4, a.data() + 5, 1190));
    EXPECT_EQ(f->time_ms, 40u);
    // Destroyed with no list. The free count of 16 checked further down shows the blocks went back
    // to the pool.
    ravu_p2p_rtc_packetized_frame_destroy(nullptr, f);

    // 1191 bytes: FU-A of 1190 and 1 with the start and end bits.
    std::vector<uint8_t> b = nal(0x41, 1191);
    ravu_p2p_rtc_frame_t fb = frame_of(b, 0, ravu_p2p_rtc_frame_type_video_p);
    f = ravu_p2p_rtc_packetized_frame_create(pool.p, &fb);
    ASSERT_NE(f, nullptr);
    pk = packets_of(f);
    ASSERT_EQ(pk.size(), 2u);
    EXPECT_EQ(pk[0]->payload_len, 1192u);
    EXPECT_EQ(pk[0]->total_len, 1204u);
    EXPECT_EQ(pk[1]->payload_len, 3u);
    EXPECT_EQ(ravu_p2p_rtc_packet_payload(pk[0])[0], 0x5C);
    EXPECT_EQ(ravu_p2p_rtc_packet_payload(pk[0])[1], 0x81);
    EXPECT_EQ(ravu_p2p_rtc_packet_payload(pk[1])[1], 0x41);
    EXPECT_EQ(ravu_p2p_rtc_packet_payload(pk[1])[2], b.back());
    EXPECT_EQ(pk[0]->last, 0u);
    EXPECT_EQ(pk[1]->last, 1u);
    // The send cursor walks the packets, then runs out.
    EXPECT_EQ(ravu_p2p_rtc_packetized_frame_get_current_packet(f), pk[0]);
    EXPECT_EQ(ravu_p2p_rtc_packetized_frame_shift_current_packet(f), pk[1]);
    EXPECT_EQ(ravu_p2p_rtc_packetized_frame_shift_current_packet(f), nullptr);
    ravu_p2p_rtc_packetized_frame_destroy(nullptr, f);

    // SPS, PPS and IDR with four-byte start codes: three units, none keeping
    // the zero of the next start code.
    std::vector<uint8_t> c = nal(0x67, 10);
    for (const auto& more : {nal(0x68, 4), nal(0x65, 30)}) {
        c.insert(c.end(), more.begin(), more.end());
    }
    ravu_p2p_rtc_frame_t fc = frame_of(c, 0, ravu_p2p_rtc_frame_type_video_i);
    f = ravu_p2p_rtc_packetized_frame_create(pool.p, &fc);
    ASSERT_NE(f, nullptr);
    pk = packets_of(f);
    ASSERT_EQ(pk.size(), 3u);
    const uint32_t sizes[] = {10, 4, 30};
    const uint8_t headers[] = {0x67, 0x68, 0x65};
    for (size_t i = 0; i < 3; ++i) {
        // Each packet has 3 STAP-A bytes plus the header byte on top of the payload. The byte at 3
        // + size is the unit's last payload byte, so it being nonzero shows that no 0 from the
        // next start code was carried over.
        EXPECT_EQ(pk[i]->payload_len, sizes[i] + 4) << i;
        EXPECT_EQ(ravu_p2p_rtc_packet_payload(pk[i])[3], headers[i]) << i;
        EXPECT_NE(ravu_p2p_rtc_packet_payload(pk[i])[3 + sizes[i]], 0) << i;
    }
    ravu_p2p_rtc_packetized_frame_destroy(nullptr, f);
    EXPECT_EQ(pool.free(), 16u);

    // No start code: refused, nothing kept from the pool.
    std::vector<uint8_t> d(200, 0x11);
    ravu_p2p_rtc_frame_t fd = frame_of(d, 0, ravu_p2p_rtc_frame_type_video_p);
    EXPECT_EQ(ravu_p2p_rtc_packetized_frame_create(pool.p, &fd), nullptr);
    // A trailing start code without its header byte fails the frame.
    std::vector<uint8_t> e = nal(0x41, 20);
    e.insert(e.end(), {0, 0, 1});
    ravu_p2p_rtc_frame_t fe = frame_of(e, 0, ravu_p2p_rtc_frame_type_video_p);
    EXPECT_EQ(ravu_p2p_rtc_packetized_frame_create(pool.p, &fe), nullptr);
    // Both refused frames leave every block in the pool.
    EXPECT_EQ(pool.free(), 16u);
}

// Every packet of frames built to stress the start-code search, byte for
// byte: a faster search or packing loop must leave the wire unchanged.
TEST(H264PacketizerTable, PacketBytesOfStressFramesAreUnchanged)
{
    // For each stress frame, records packetize's return value and then every payload in order, and
    // compares the whole byte string with a golden file.
    Pool pool(200, kBlock);
    std::string produced;
    for (const ravu_test::AnnexbFrame& f : ravu_test::annexb_stress_frames()) {
        SCOPED_TRACE(f.name);
        LIST_HEAD packets;
        INIT_LIST_HEAD(&packets);
        const int n =
            ravu_p2p_h264_packetize(pool.p, f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), &packets);
        const int32_t result = n;
        ravu_test::append_record(produced, &result, sizeof(result));
        LIST_HEAD* pos = nullptr;
        LIST_HEAD* next = nullptr;
        // The safe walk is needed because each packet is unlinked and freed during the loop.
        ravu_list_for_each_safe(pos, next, &packets)
        {
            auto* p = ravu_list_entry(pos, ravu_p2p_rtc_rtp_packet, link);
            ravu_test::append_record(produced, ravu_p2p_rtc_packet_payload(p), p->payload_len);
            ravu_list_del(pos);
            ravu_p2p_memory_pool_free(p);
        }
    }
    EXPECT_EQ(pool.free(), 200u);
    ravu_test::expect_golden("rtp/engine_stress_packets.bin", produced);
}

TEST(H264PacketizerTable, ShortOfBlocksReturnsEveryBlock)
{
    // Three FU-A pieces, two blocks: the frame fails and both come back.
    Pool two(2, kBlock);
    // 3000 payload bytes split into pieces of 1190, 1190 and 620, so three blocks are needed where
    // the pool has two.
    std::vector<uint8_t> big = nal(0x65, 3000);
    ravu_p2p_rtc_frame_t f = frame_of(big, 0, ravu_p2p_rtc_frame_type_video_i);
    EXPECT_EQ(ravu_p2p_rtc_packetized_frame_create(two.p, &f), nullptr);
    EXPECT_EQ(two.free(), 2u);
    // Blocks too small for a full piece (64 + 12 + 2 + 1190 bytes) are refused.
    Pool small(8, 1267);
    EXPECT_EQ(ravu_p2p_rtc_packetized_frame_create(small.p, &f), nullptr);
    EXPECT_EQ(small.free(), 8u);
    // The next-unit finder never gives a payload that ends before it starts.
    const uint8_t odd[] = {0, 0, 1, 0, 0, 0, 1, 0x41, 9};
    const uint8_t* payload = nullptr;
    const uint8_t* end = nullptr;
    uint8_t header = 0xFF;
    ASSERT_EQ(ravu_p2p_h264_packetize_find_next_nal_unit(odd, odd + sizeof(odd), &payload, &end, &header), 0);
    EXPECT_EQ(header, 0);
    EXPECT_LE(payload, end);
}

// Arguments are the frame capacity, the packet-block count, the minimum number of free blocks, and
// the block size. The list owns its packet pool.
struct List {
    ravu_p2p_rtc_frame_list* l;
    List(uint32_t frames, uint32_t packets, uint32_t min_free)
        : l(ravu_p2p_rtc_frame_list_create(frames, packets, min_free, kBlock))
    {
    }
    ~List() { ravu_p2p_rtc_frame_list_destroy(l); }
    ravu_p2p_memory_pool* pool() const { return ravu_p2p_rtc_frame_list_get_packet_pool(l); }
};

// pts is given in ms and passed on in µs. Creation and push are expected to succeed, after which
// the list holds the frame.
ravu_p2p_rtc_packetized_frame* push(List& list, uint64_t pts_ms, size_t payload = 100)
{
    std::vector<uint8_t> bytes = nal(0x41, payload);
    ravu_p2p_rtc_frame_t f = frame_of(bytes, pts_ms * 1000, ravu_p2p_rtc_frame_type_video_p);
    ravu_p2p_rtc_packetized_frame* pf = ravu_p2p_rtc_packetized_frame_create(list.pool(), &f);
    EXPECT_NE(pf, nullptr);
    EXPECT_EQ(ravu_p2p_rtc_frame_list_push_back(list.l, pf), 0);
    return pf;
}

TEST(FrameListTable, ArqIndexSizesAndLookups)
{
    // Pairs of packet-block count and the ARQ slot count the list is expected to report.
    for (const auto& [packets, slots] :
         {std::pair<uint32_t, uint32_t>{300, 512}, {1, 1}, {2, 2}, {4096, 4096}, {4097, 1}}) {
        List list(1, packets, 0);
        ASSERT_NE(list.l, nullptr);
        EXPECT_EQ(ravu_p2p_rtc_frame_list_arq_size(list.l), slots) << packets;
    }
    List list(10, 300, 0);
    // A 3000-byte payload gives three FU-A packets, as in the test above.
    ravu_p2p_rtc_packetized_frame* f = push(list, 0, 3000);
    auto pk = packets_of(f);
    ASSERT_EQ(pk.size(), 3u);
    // The sender stores the 16-bit wire numbers: 65535 then 0 and 1 across the wrap.
    const uint32_t wire[] = {65535, 0, 1};
    for (size_t i = 0; i < 3; ++i) {
        pk[i]->seq = wire[i];
        ASSERT_EQ(ravu_p2p_rtc_frame_list_arq_set_packet(list.l, wire[i], pk[i]), 0);
    }
    ravu_p2p_rtc_rtp_packet* found = nullptr;
    EXPECT_EQ(ravu_p2p_rtc_frame_list_arq_find_packet(list.l, 0, &found), 0);
    EXPECT_EQ(found, pk[1]);
    EXPECT_EQ(ravu_p2p_rtc_frame_list_arq_find_packet(list.l, 65535, &found), 0);
    EXPECT_EQ(found, pk[0]);
    // 512 lands in the same slot as 0 among 512 slots. The lookup is still expected to fail
    // because the stored number differs.
    EXPECT_EQ(ravu_p2p_rtc_frame_list_arq_find_packet(list.l, 512, &found), -1) << "same slot, other number";
    EXPECT_EQ(ravu_p2p_rtc_frame_list_arq_find_packet(list.l, 7, &found), -1) << "empty slot";
    // A null packet is refused.
    EXPECT_EQ(ravu_p2p_rtc_frame_list_arq_set_packet(list.l, 1, nullptr), -1);
    // Dropping the frame empties its slots.
    ravu_p2p_rtc_frame_list_check_limit(list.l, 0);
    EXPECT_EQ(ravu_p2p_rtc_frame_list_arq_find_packet(list.l, 0, &found), -1);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(list.pool()), 300u);

    // With one slot every lookup lands there.
    List one(1, 1, 0);
    ravu_p2p_rtc_packetized_frame* g = push(one, 0);
    ravu_p2p_rtc_rtp_packet* p = ravu_p2p_rtc_packetized_frame_get_first_packet(g);
    p->seq = 42;
    ravu_p2p_rtc_frame_list_arq_set_packet(one.l, 42, p);
    EXPECT_EQ(ravu_p2p_rtc_frame_list_arq_find_packet(one.l, 42, &found), 0);
    EXPECT_EQ(ravu_p2p_rtc_frame_list_arq_find_packet(one.l, 43, &found), -1);
}

TEST(FrameListTable, CheckLimitDropsByAgeAndFreeBlocksAndMovesTheCursor)
{
    // Each push() here of 100 payload bytes takes one block of the 20.
    List list(10, 20, 4);
    ravu_p2p_rtc_packetized_frame* f0 = push(list, 0);
    ravu_p2p_rtc_packetized_frame* f1 = push(list, 1000);
    EXPECT_EQ(ravu_p2p_rtc_frame_list_get_current_frame(list.l), f0);
    EXPECT_EQ(f1->number, 2u);
    ravu_p2p_rtc_packetized_frame* f2 = push(list, 2500);
    // The newest frame is at 2500 ms: f0 is 2500 ms old and exceeds 2000, while f1 at 1500 ms
    // stays. 20 - 2 blocks in use leaves 18 free.
    ravu_p2p_rtc_frame_list_check_limit(list.l, 2000);
    // f0 is 2500 ms older than the newest and goes; the cursor moves on to f1.
    EXPECT_EQ(ravu_p2p_rtc_frame_list_get_current_frame(list.l), f1);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(list.pool()), 18u);
    // Too few free blocks: a frame of 16 packets leaves 2 free, under the
    // minimum of 4, so f1 and then f2 (the cursor's frame) go, though young.
    EXPECT_EQ(ravu_p2p_rtc_frame_list_shift_current_frame(list.l), f2);
    // A payload of 1190 × 16 bytes gives 16 FU-A pieces, leaving 18 - 16 = 2 free. Dropping f1
    // gives 3 and then f2 gives 4, which meets the minimum.
    ravu_p2p_rtc_packetized_frame* big = push(list, 2600, 1190 * 16);
    ravu_p2p_rtc_frame_list_check_limit(list.l, 2000);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(list.pool()), 4u);
    EXPECT_EQ(ravu_p2p_rtc_frame_list_get_current_frame(list.l), big);
    ravu_p2p_rtc_packetized_frame* popped = nullptr;
    // The popped frame is the caller's and leaves the cursor empty. Destroying it with the list
    // returns its 16 blocks. A pop on the now-empty list still returns 0, with null.
    ASSERT_EQ(ravu_p2p_rtc_frame_list_pop_front(list.l, &popped), 0);
    ASSERT_EQ(popped, big);
    EXPECT_EQ(popped->total_packet_number, 16u);
    EXPECT_EQ(ravu_p2p_rtc_frame_list_get_current_frame(list.l), nullptr);
    ravu_p2p_rtc_packetized_frame_destroy(list.l, popped);
    ASSERT_EQ(ravu_p2p_rtc_frame_list_pop_front(list.l, &popped), 0);
    EXPECT_EQ(popped, nullptr);
}

TEST(FrameListTable, ClosedListsRefuseAndLeaveFramesWithTheCaller)
{
    List list(4, 8, 0);
    push(list, 0);
    ravu_p2p_rtc_frame_list_close(list.l);
    // A closed list reports status -1 and refuses both push and pop.
    EXPECT_EQ(ravu_p2p_rtc_frame_list_get_status(list.l), -1);
    std::vector<uint8_t> bytes = nal(0x41, 50);
    ravu_p2p_rtc_frame_t f = frame_of(bytes, 0, ravu_p2p_rtc_frame_type_video_p);
    ravu_p2p_rtc_packetized_frame* pf = ravu_p2p_rtc_packetized_frame_create(list.pool(), &f);
    // A refused push leaves pf with the caller, who must destroy it.
    EXPECT_EQ(ravu_p2p_rtc_frame_list_push_back(list.l, pf), -1);
    ravu_p2p_rtc_packetized_frame* popped = nullptr;
    EXPECT_EQ(ravu_p2p_rtc_frame_list_pop_front(list.l, &popped), -1);
    EXPECT_EQ(ravu_p2p_rtc_frame_list_push_back(nullptr, pf), -1);
    ravu_p2p_rtc_packetized_frame_destroy(list.l, pf); // still the caller's

    auto* audio = ravu_p2p_rtc_audio_frame_list_create(3, 320);
    ASSERT_NE(audio, nullptr);
    ravu_p2p_rtc_audio_frame* a[4] = {};
    for (int i = 0; i < 3; ++i) {
        // Each frame's buffer is 320 bytes, and writing its last byte checks that the full size is
        // usable. A fourth alloc is expected to fail while all three are taken.
        a[i] = ravu_p2p_rtc_audio_frame_list_alloc_frame(audio);
        ASSERT_NE(a[i], nullptr);
        EXPECT_EQ(a[i]->frame.size, 320u);
        a[i]->frame.buf[319] = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(ravu_p2p_rtc_audio_frame_list_alloc_frame(audio), nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ravu_p2p_rtc_audio_frame_list_push_back(audio, a[i]), 0);
    }
    EXPECT_EQ(ravu_p2p_rtc_audio_frame_list_get_count(audio), 3u);
    ravu_p2p_rtc_audio_frame* out = nullptr;
    ASSERT_EQ(ravu_p2p_rtc_audio_frame_list_pop_front(audio, &out), 0);
    EXPECT_EQ(out, a[0]);
    ravu_p2p_rtc_audio_frame_list_free_frame(out);
    ravu_p2p_rtc_audio_frame_list_close(audio);
    EXPECT_EQ(ravu_p2p_rtc_audio_frame_list_get_status(audio), -1);
    EXPECT_EQ(ravu_p2p_rtc_audio_frame_list_pop_front(audio, &out), -1);
    // One frame was freed above, so alloc is tried again after close. Push then refuses it, and
    // the caller frees it.
    a[3] = ravu_p2p_rtc_audio_frame_list_alloc_frame(audio);
    EXPECT_EQ(ravu_p2p_rtc_audio_frame_list_push_back(audio, a[3]), -1);
    ravu_p2p_rtc_audio_frame_list_free_frame(a[3]);
    ravu_p2p_rtc_audio_frame_list_destroy(audio); // the two queued frames go back with it
}

// One thread packetizes and pushes; the engine-side thread sends (cursor,
// ARQ set and find) and trims. Every block is back in the pool at the end.
TEST(FrameListConcurrency, PusherAndSenderOnOneList)
{
    // 100 frames, 400 blocks and a minimum of 40 free. Payloads of 200 + (i % 7) × 900 bytes need
    // up to 5 blocks, and every 25th frame is an IDR.
    List list(100, 400, 40);
    std::atomic<bool> done{false};
    std::atomic<int> pushed{0};
    std::thread pusher([&] {
        for (int i = 0; i < 600; ++i) {
            std::vector<uint8_t> bytes =
                nal(i % 25 == 0 ? 0x65 : 0x41, 200 + static_cast<size_t>(i % 7) * 900);
            ravu_p2p_rtc_frame_t f = frame_of(bytes, static_cast<uint64_t>(i) * 40000, 1);
            ravu_p2p_rtc_packetized_frame* pf = ravu_p2p_rtc_packetized_frame_create(list.pool(), &f);
            // While the pool is exhausted the same i is retried until the sender side trims.
            if (pf == nullptr) {
                std::this_thread::yield(); // the pool is full until the sender trims
                --i;
                continue;
            }
            // A refused push is destroyed here but still counted, so pushed ends at 600 either
            // way.
            if (ravu_p2p_rtc_frame_list_push_back(list.l, pf) != 0) {
                ravu_p2p_rtc_packetized_frame_destroy(nullptr, pf);
            }
            pushed++;
        }
        done = true;
    });
    // Starts near the top of the 16-bit range, so the wire numbers wrap to 0 during the run.
    uint32_t seq = 65000;
    int sent = 0;
    int repaired = 0;
    // Runs until the pusher has finished and the list has no current frame left.
    while (!done || ravu_p2p_rtc_frame_list_get_current_frame(list.l) != nullptr) {
        ravu_p2p_rtc_packetized_frame* f = ravu_p2p_rtc_frame_list_get_current_frame(list.l);
        if (f == nullptr) {
            std::this_thread::yield();
            continue;
        }
        for (ravu_p2p_rtc_rtp_packet* p = ravu_p2p_rtc_packetized_frame_get_current_packet(f); p != nullptr;
             p = ravu_p2p_rtc_packetized_frame_shift_current_packet(f)) {
            p->seq = seq & 0xFFFF;
            ravu_p2p_rtc_frame_list_arq_set_packet(list.l, p->seq, p);
            ++seq;
            ++sent;
        }
        ravu_p2p_rtc_rtp_packet* again = nullptr;
        // Looks up the third most recent number. A hit with nack_budget still at the packetizer's
        // initial 3 counts as repaired.
        if (ravu_p2p_rtc_frame_list_arq_find_packet(list.l, (seq - 3) & 0xFFFF, &again) == 0) {
            repaired += again->nack_budget == 3 ? 1 : 0;
        }
        // Advances the cursor, then trims frames older than 2000 ms or those needed to restore the
        // minimum of 40 free blocks.
        ravu_p2p_rtc_frame_list_shift_current_frame(list.l);
        ravu_p2p_rtc_frame_list_check_limit(list.l, 2000);
    }
    pusher.join();
    EXPECT_EQ(pushed.load(), 600);
    EXPECT_GT(sent, 600);
    EXPECT_GT(repaired, 0);
    // A limit of 0 drops every remaining frame, so all 400 blocks must be free.
    ravu_p2p_rtc_frame_list_check_limit(list.l, 0);
    EXPECT_EQ(ravu_p2p_memory_pool_get_free_number(list.pool()), 400u);
}

// The whole clip frame by frame through the packetizer and the list; each
// packet gets its RTP header from an RTP session as the sender would write it.
TEST(FrameListClipPeer, ClipSurvivesAiortcsDepacketizer)
{
    const std::string media = rtctest::media_dir();
    std::string stream = ravu_test::read_file(media + "/1280x720.h264");
    const std::vector<std::string> units = rtctest::access_units(stream, false);
    ASSERT_GT(units.size(), 90u);
    List list(100, 600, 0);
    ravu_p2p_rtp_session ses{};
    ravu_p2p_rtp_session_init(&ses, 102, 0);
    rtctest::PacketFile file;
    uint64_t pts = 0;
    for (const std::string& unit : units) {
        std::vector<uint8_t> bytes(unit.begin(), unit.end());
        // bytes[4] is the first unit's header, assuming a 4-byte start code. A leading SPS (type
        // 7) makes the frame type 2, otherwise 1.
        const uint8_t first_type = bytes[4] & 0x1F;
        ravu_p2p_rtc_frame_t f = frame_of(bytes, pts, first_type == 7 ? 2 : 1);
        ravu_p2p_rtc_packetized_frame* pf = ravu_p2p_rtc_packetized_frame_create(list.pool(), &f);
        ASSERT_NE(pf, nullptr);
        ASSERT_EQ(ravu_p2p_rtc_frame_list_push_back(list.l, pf), 0);
        // 3600 ticks of the 90 kHz RTP clock equal the 40 ms between frames. The step goes only on
        // a frame's first packet and is 0 after it.
        int ts_step = 3600;
        for (ravu_p2p_rtc_rtp_packet* p : packets_of(pf)) {
            const uint8_t* pl = ravu_p2p_rtc_packet_payload(p);
            const uint8_t type = pl[0] & 0x1F;
            if (type == 24) {
                const uint8_t inner = pl[3] & 0x1F;
                // The STAP-A length field plus its 3 bytes equals the payload length, so each
                // STAP-A holds exactly one unit.
                EXPECT_EQ(((pl[1] << 8) | pl[2]) + 3u, p->payload_len) << "one unit per STAP-A";
                if (inner == 7 || inner == 8) {
                    EXPECT_EQ(p->last, 0u) << "SPS and PPS go in packets of their own";
                }
            } else {
                EXPECT_EQ(type, 28);
            }
            // Only the frame's last packet carries last = 1, and it becomes the RTP marker passed
            // below.
            EXPECT_EQ(p->last, p == ravu_p2p_rtc_packetized_frame_get_last_packet(pf) ? 1u : 0u);
            const void* hdr = nullptr;
            int hdr_len = 0;
            ravu_p2p_rtp_encode_rtp(&ses, -1, static_cast<int>(p->last), static_cast<int>(p->payload_len),
                                    ts_step, &hdr, &hdr_len);
            ts_step = 0;
            // The encoded header is copied into the packet's header area, and the sequence number
            // is read back from it to index the packet for ARQ.
            std::memcpy(ravu_p2p_rtc_packet_header(p), hdr, static_cast<size_t>(hdr_len));
            p->seq = ravu_p2p_rtp_get_seq(static_cast<const ravu_p2p_rtp_hdr*>(hdr));
            ravu_p2p_rtc_frame_list_arq_set_packet(list.l, static_cast<uint32_t>(p->seq), p);
            file.add(ravu_p2p_rtc_packet_header(p), p->total_len);
        }
        pts += 40000;
        // Trims each frame so that the 600 blocks suffice for the whole clip.
        ravu_p2p_rtc_frame_list_check_limit(list.l, 2000);
    }
    ravu_test::TempDir dir("/tmp/ravu_frame_list_");
    file.save(dir.file("h264.rtp"));
    // The saved packets are depacketized and decoded, then compared frame by frame with the
    // decoded source clip.
    rtctest::expect_same_frames(dir.file("h264.rtp"), "h264", media + "/1280x720.h264", "h264");
}

} // namespace

} // namespace frame_list_test
