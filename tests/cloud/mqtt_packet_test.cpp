/*
 * Checks the MQTT packet builders and parsers byte for byte. A Recorder hands the builders a
 * broker handle whose send routine keeps a copy of each packet, and hex turns spaced hex text into
 * the golden bytes it is compared with. Further tests cover packet-id wrap, remaining-length
 * decoding at each field size and parsing of topics past 255 bytes. The last test writes PUBLISH
 * frames to a temp dir and checks them against an external Python decoder. Setting short_by makes
 * the send report fewer bytes than asked, which the builders turn into negative returns.
 */
#include "cloud/mqtt/mqtt_packet.h"
#include "cloud_peers.h"
#include "common/subprocess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A broker handle whose send routine records every packet.
struct Recorder {
    mqtt_broker_handle_t broker{};
    std::vector<Bytes> packets;
    int short_by = 0; // report this many bytes fewer than asked

    Recorder()
    {
        mqtt_init(&broker, "abc");
        // The send routine is given socket_info as self, which is how the captureless lambda below
        // finds this Recorder and its packets.
        broker.socket_info = this;
        broker.sendBuf = [](void* self, const void* buf, unsigned int count) {
            auto* r = static_cast<Recorder*>(self);
            const auto* p = static_cast<const uint8_t*>(buf);
            r->packets.emplace_back(p, p + count);
            // With short_by at 0 every send reports the whole packet written; any other value
            // makes the builder see a short write.
            return static_cast<int>(count) - r->short_by;
        };
    }
    // Undefined on an empty packets list, so it is read only after a send has succeeded.
    const Bytes& last() const { return packets.back(); }
};

// Reads two hex digits per byte and skips spaces, so "C0 00" gives {0xC0, 0x00}; a lone trailing
// digit is ignored by the i + 1 bound.
Bytes hex(const std::string& s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

TEST(MqttPacket, ConnectGoldenBytes)
{
    Recorder r;
    mqtt_init_auth(&r.broker, "u", nullptr);
    mqtt_set_alive(&r.broker, 60);
    ASSERT_EQ(1, mqtt_connect(&r.broker));
    // Remaining length 0x14 = 20: protocol name 2+6, level 1, flags 1, keep-alive 2 (0x3C = 60),
    // client id 2+3 and user 2+1; flags 0x82 set the user bit and clean session.
    EXPECT_EQ(hex("10 14 00 06 4D 51 49 73 64 70 03 82 00 3C 00 03 61 62 63 00 01 75"), r.last());

    mqtt_init_auth(&r.broker, "u", "pw");
    ASSERT_EQ(1, mqtt_connect(&r.broker));
    // A password adds 2+2 bytes (0x18 = 24), and the flags gain the password bit, 0x82 to 0xC2.
    EXPECT_EQ(hex("10 18 00 06 4D 51 49 73 64 70 03 C2 00 3C 00 03 61 62 63 00 01 75 00 02 70 77"), r.last());

    // An update without a password keeps the one stored, and the other way round.
    mqtt_init_auth(&r.broker, "v", nullptr);
    ASSERT_EQ(1, mqtt_connect(&r.broker));
    EXPECT_EQ(hex("10 18 00 06 4D 51 49 73 64 70 03 C2 00 3C 00 03 61 62 63 00 01 76 00 02 70 77"), r.last());
    mqtt_init_auth(&r.broker, "", "qq");
    ASSERT_EQ(1, mqtt_connect(&r.broker));
    EXPECT_EQ(hex("10 18 00 06 4D 51 49 73 64 70 03 C2 00 3C 00 03 61 62 63 00 01 76 00 02 71 71"), r.last());

    // Field limits: client id 49, user 40, password 16 characters.
    const std::string lng(80, 'x');
    mqtt_init(&r.broker, lng.c_str());
    mqtt_init_auth(&r.broker, lng.c_str(), lng.c_str());
    ASSERT_EQ(1, mqtt_connect(&r.broker));
    // 1 type byte, 1 length byte and 123 bytes of remaining length: 123 stays under 128, so one
    // length byte is enough even at the field limits.
    EXPECT_EQ(1u + 1u + 12u + 2u + 49u + 2u + 40u + 2u + 16u, r.last().size());

    r.short_by = 1;
    // One byte short of the packet: connect reports -6 rather than 1.
    EXPECT_EQ(-6, mqtt_connect(&r.broker));
}

TEST(MqttPacket, FixedPacketsAndPublishHeader)
{
    Recorder r;
    ASSERT_EQ(1, mqtt_ping(&r.broker));
    EXPECT_EQ(hex("C0 00"), r.last());
    ASSERT_EQ(1, mqtt_disconnect(&r.broker));
    EXPECT_EQ(hex("E0 00"), r.last());
    ASSERT_EQ(1, mqtt_puback(&r.broker, 0x1234));
    EXPECT_EQ(hex("40 02 12 34"), r.last());
    ASSERT_EQ(1, mqtt_pubrel(&r.broker, 7));
    // PUBREL carries the flag bits 0x02 in its fixed header, unlike PUBACK's 0x40.
    EXPECT_EQ(hex("62 02 00 07"), r.last());

    const std::string topic(20, 't');
    const Bytes payload(200, 0x55);
    ASSERT_EQ(1, mqtt_pub_msg_with_qos(&r.broker, topic.c_str(), payload.data(), 200, 0, 1, 9));
    const Bytes& p = r.last();
    // Remaining length is 2+20 topic, 2 id and 200 payload = 224, encoded as 0xE0 0x01 (96 with
    // the continuation bit, then 1×128), so the header is 3 bytes.
    ASSERT_EQ(3u + 224u, p.size());
    // 0x30 for PUBLISH with QoS 1 in bits 1-2; byte 25 is 3 header + 2 topic length + 20 topic.
    EXPECT_EQ(0x32, p[0]);
    EXPECT_EQ(0xE0, p[1]);
    EXPECT_EQ(0x01, p[2]);
    EXPECT_EQ(0x00, p[25]); // packet id after the topic
    EXPECT_EQ(0x09, p[26]);

    r.short_by = 1;
    // A short write on publish reports -4.
    EXPECT_EQ(-4, mqtt_pub_msg_with_qos(&r.broker, "t", payload.data(), 1, 0, 0, 0));
}

TEST(MqttPacket, SubscribeAndUnsubscribe)
{
    Recorder r;
    USHORT_T id = 0;
    ASSERT_EQ(1, mqtt_subscribe(&r.broker, "ab", &id));
    EXPECT_EQ(1, id);
    // A fresh handle hands out id 1; remaining length 7 = id 2, topic 2+2, requested QoS byte 1.
    EXPECT_EQ(hex("82 07 00 01 00 02 61 62 00"), r.last());

    const CHAR_T* two[] = {"ab", "c"};
    ASSERT_EQ(1, mqtt_multi_topics_subscribe(&r.broker, 2, two, &id));
    EXPECT_EQ(2, id);
    // 0x0B = 11: id 2, then 2+2+1 for "ab" and 2+1+1 for "c".
    EXPECT_EQ(hex("82 0B 00 02 00 02 61 62 00 00 01 63 00"), r.last());

    ASSERT_EQ(1, mqtt_unsubscribe(&r.broker, "ab", &id));
    // Unsubscribe has no QoS byte per topic: 2+2+2 = 6, and it takes the next id, 3.
    EXPECT_EQ(hex("A2 06 00 03 00 02 61 62"), r.last());

    // A null entry or no topic at all: refused, nothing written, no id used.
    const size_t sent = r.packets.size();
    const CHAR_T* with_null[] = {"ab", nullptr};
    EXPECT_EQ(-1, mqtt_multi_topics_subscribe(&r.broker, 2, with_null, &id));
    EXPECT_EQ(-1, mqtt_multi_topics_subscribe(&r.broker, 0, two, &id));
    EXPECT_EQ(sent, r.packets.size());
    USHORT_T next = 0;
    mqtt_get_qos_msg_id(&r.broker, 1, &next);
    // Next id 4 shows the two refused calls took no id.
    EXPECT_EQ(4, next);
}

TEST(MqttPacket, PacketIdSkipsZeroOnWrap)
{
    Recorder r;
    USHORT_T id = 0;
    // At 65535 the next QoS 1 id is 65535 itself; the one after wraps past 0 to 1, and a QoS 0
    // request gets 0.
    r.broker.seq = 65535;
    mqtt_get_qos_msg_id(&r.broker, 1, &id);
    EXPECT_EQ(65535, id);
    mqtt_get_qos_msg_id(&r.broker, 1, &id);
    EXPECT_EQ(1, id);
    mqtt_get_qos_msg_id(&r.broker, 0, &id);
    EXPECT_EQ(0, id);
}

TEST(MqttPacket, RemainingLengthDecoding)
{
    struct Case {
        Bytes head;
        INT_T result;
        UINT_T rem;
        BYTE_T nbytes;
    };
    // Each case gives the header bytes, the return (1 complete, 0 more bytes needed, -1
    // malformed), the value and the count of length bytes; e.g. 0xFF 0x7F is 127 + 127×128 = 16383
    // in 2 bytes, and a fifth continuation byte gives -1.
    const Case cases[] = {
        {{0x30, 0x00}, 1, 0, 1},
        {{0x30, 0x7F}, 1, 127, 1},
        {{0x30, 0x80, 0x01}, 1, 128, 2},
        {{0x30, 0xFF, 0x7F}, 1, 16383, 2},
        {{0x30, 0x80, 0x80, 0x01}, 1, 16384, 3},
        {{0x30, 0xFF, 0xFF, 0xFF, 0x7F}, 1, MQTT_MAX_REM_LEN, 4},
        {{0x30}, 0, 0, 0},
        {{0x30, 0xBC}, 0, 0, 0}, // a length field still incomplete
        {{0x30, 0x80, 0x80}, 0, 0, 0},
        {{0x30, 0x80, 0x80, 0x80, 0x80, 0x01}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        UINT_T rem = 0;
        BYTE_T n = 0;
        EXPECT_EQ(c.result, mqtt_decode_rem_len(c.head.data(), c.head.size(), &rem, &n));
        if (c.result == 1) {
            EXPECT_EQ(c.rem, rem);
            EXPECT_EQ(c.nbytes, n);
            // The parsers that take a complete header must agree with the decoder on every
            // complete case.
            EXPECT_EQ(c.rem, mqtt_parse_rem_len(c.head.data()));
            EXPECT_EQ(c.nbytes, mqtt_num_rem_len_bytes(c.head.data()));
        }
    }
}

// Topics long enough that 8-bit offsets would wrap still parse right.
TEST(MqttPacket, ParsesLongTopicsWithFullOffsets)
{
    Recorder r;
    const std::string topic(300, 'q');
    const Bytes payload = {'h', 'i'};
    ASSERT_EQ(1, mqtt_pub_msg_with_qos(&r.broker, topic.c_str(), payload.data(), 2, 0, 1, 0xBEEF));
    const Bytes& f = r.last();
    // Remaining length 2+300+2+2 = 306, two length bytes, so the topic length sits at bytes 3-4 as
    // 0x012C.
    ASSERT_TRUE(mqtt_check_publish(f.data(), f.size()));
    EXPECT_EQ(0xBEEF, mqtt_parse_msg_id(f.data()));
    const BYTE_T* t = nullptr;
    EXPECT_EQ(300, mqtt_parse_pub_topic_ptr(f.data(), &t));
    const BYTE_T* m = nullptr;
    ASSERT_EQ(2u, mqtt_parse_pub_msg_ptr(f.data(), &m));
    EXPECT_EQ(0, std::memcmp(m, "hi", 2));

    // A topic length reaching past the frame, or a truncated frame, is refused.
    Bytes bad = f;
    // Raising the low byte makes the topic length 0x01FF = 511, past the end of the frame.
    bad[4] = 0xFF;
    EXPECT_FALSE(mqtt_check_publish(bad.data(), bad.size()));
    EXPECT_FALSE(mqtt_check_publish(f.data(), f.size() - 1));
}

// PUBLISH frames checked by an independent decoder, across the length-field sizes.
TEST(MqttPacketPeer, PublishRoundTripThroughPythonDecoder)
{
    cloudtest::TempDir dir;
    // Remaining length is the payload plus 10 (topic 2+6, id 2), so these lengths give frames with
    // one-, two- and three-byte length fields (10, 137 and 138, 16393 and up).
    for (UINT_T len : {0u, 127u, 128u, 16383u, 16384u, 20000u}) {
        SCOPED_TRACE(len);
        Recorder r;
        Bytes payload(len);
        for (UINT_T i = 0; i < len; ++i) {
            // A byte pattern that varies along the payload, so a shifted or dropped byte changes
            // the comparison.
            payload[i] = static_cast<uint8_t>(i * 31 + 7);
        }
        ASSERT_EQ(1, mqtt_pub_msg_with_qos(&r.broker, "dev/rt", payload.data(), len, 0, 1, 4242));
        {
            std::ofstream f(dir.file("frame"), std::ios::binary);
            f.write(reinterpret_cast<const char*>(r.last().data()),
                    static_cast<std::streamsize>(r.last().size()));
        }
        // The decoder reads the frame, writes the payload it finds to its own file and prints the
        // decoded fields to out.
        ASSERT_EQ(0,
                  ravu_test::run({RAVU_PYTHON, std::string(RAVU_SOURCE_DIR) + "/tests/cloud/mqtt_decode.py",
                                  dir.file("frame"), dir.file("payload")},
                                 dir.file("out")));
        std::ifstream out(dir.file("out"));
        int kind = 0, qos = 0, id = 0, tlen = 0;
        size_t plen = 0;
        std::string topic;
        // Fields come in the order kind, QoS, id, topic length, payload length, topic.
        out >> kind >> qos >> id >> tlen >> plen >> topic;
        EXPECT_EQ(3, kind);
        EXPECT_EQ(1, qos);
        EXPECT_EQ(4242, id);
        EXPECT_EQ("dev/rt", topic);
        EXPECT_EQ(len, plen);
        std::ifstream pf(dir.file("payload"), std::ios::binary);
        const Bytes got((std::istreambuf_iterator<char>(pf)), std::istreambuf_iterator<char>());
        EXPECT_EQ(payload, got);
        // Empties out before the next length is run.
        std::ofstream(dir.file("out"), std::ios::trunc);
    }
}

} // namespace
