// RTP headers (RFC 3550) for the engine's browser media path: building the
// outgoing header, reading incoming packets and tracking received sequence
// numbers (RFC 3550 appendix A.1). Every multi-byte field is big-endian on the
// wire; the header is kept as its 12 wire bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
    RAVU_P2P_RTP_EINVER = 120122, // version is not 2
    RAVU_P2P_RTP_EINLEN = 120125, // header, CSRCs or extension pass the packet's end
};

enum : uint32_t {
    RAVU_P2P_RTP_HDR_LEN = 12,
    RAVU_P2P_RTP_SEQ_MOD = 65536,
};

// The fixed header exactly as on the wire.
struct ravu_p2p_rtp_hdr {
    uint8_t bytes[RAVU_P2P_RTP_HDR_LEN];
};

// Where the header extension of a decoded packet lies; all zero without one.
struct ravu_p2p_rtp_dec_hdr {
    const uint8_t* ext_hdr; // the 16-bit profile and 16-bit length in words
    const uint8_t* ext;     // the extension words
    uint32_t ext_len;       // in 32-bit words
};

// Received-sequence state of RFC 3550 A.1.
struct ravu_p2p_rtp_seq_session {
    uint16_t max_seq;
    uint32_t cycles; // multiples of 65536
    uint32_t base_seq;
    uint32_t bad_seq;
    uint32_t probation;
};

struct ravu_p2p_rtp_session {
    ravu_p2p_rtp_hdr out_hdr;
    ravu_p2p_rtp_seq_session seq_ctrl;
    uint8_t out_pt;
    uint32_t out_extseq;
    uint32_t peer_ssrc; // 0 until the first packet
    uint32_t received;
};

enum : uint8_t {
    RAVU_P2P_RTP_SETTING_PT = 1,
    RAVU_P2P_RTP_SETTING_SSRC = 2,
    RAVU_P2P_RTP_SETTING_SEQ = 4,
    RAVU_P2P_RTP_SETTING_TS = 8,
};

struct ravu_p2p_rtp_session_setting {
    uint8_t flags;
    int default_pt;
    uint32_t sender_ssrc;
    uint16_t seq;
    uint32_t ts;
};

enum : uint32_t {
    RAVU_P2P_RTP_STATUS_BAD = 1,
    RAVU_P2P_RTP_STATUS_BADPT = 2,
    RAVU_P2P_RTP_STATUS_SSRC_CHANGED = 4,
    RAVU_P2P_RTP_STATUS_DUP = 8,
    RAVU_P2P_RTP_STATUS_OUTORDER = 16,
    RAVU_P2P_RTP_STATUS_PROBATION = 32,
    RAVU_P2P_RTP_STATUS_RESTART = 64,
};

struct ravu_p2p_rtp_status {
    uint32_t flags;
    int diff; // sequence difference from the previous packet
};

// An SSRC of 0 or 0xFFFFFFFF is drawn at random; the first outgoing sequence
// number is random (& 0x7FFF) as RFC 3550 asks. 0.
int ravu_p2p_rtp_session_init(ravu_p2p_rtp_session* ses, int default_pt, uint32_t sender_ssrc);
int ravu_p2p_rtp_session_init2(ravu_p2p_rtp_session* ses, const ravu_p2p_rtp_session_setting* settings);

// Advances the timestamp by ts_step. With payload_len 0 nothing else happens
// (*hdr null, *hdr_len 0). Otherwise the next sequence number, the payload type
// (-1: the default) and the marker go into the template, returned with length 12.
int ravu_p2p_rtp_encode_rtp(ravu_p2p_rtp_session* ses, int pt, int marker, int payload_len, int ts_step,
                            const void** hdr, int* hdr_len);

// Reads a packet in place. 0, RAVU_P2P_RTP_EINVER or RAVU_P2P_RTP_EINLEN.
// Padding is removed when its count does not exceed the payload.
int ravu_p2p_rtp_decode_rtp2(ravu_p2p_rtp_session* ses, const void* pkt, int pkt_len,
                             const ravu_p2p_rtp_hdr** hdr, ravu_p2p_rtp_dec_hdr* dec_hdr,
                             const void** payload, unsigned* payload_len);
int ravu_p2p_rtp_decode_rtp(ravu_p2p_rtp_session* ses, const void* pkt, int pkt_len,
                            const ravu_p2p_rtp_hdr** hdr, const void** payload, unsigned* payload_len);

// Per received packet: peer SSRC, payload type check, sequence tracking, count.
void ravu_p2p_rtp_session_update2(ravu_p2p_rtp_session* ses, const ravu_p2p_rtp_hdr* hdr,
                                  ravu_p2p_rtp_status* status, int check_pt);
void ravu_p2p_rtp_session_update(ravu_p2p_rtp_session* ses, const ravu_p2p_rtp_hdr* hdr,
                                 ravu_p2p_rtp_status* status);

void ravu_p2p_rtp_seq_init(ravu_p2p_rtp_seq_session* sess, uint16_t seq);
void ravu_p2p_rtp_seq_update(ravu_p2p_rtp_seq_session* sess, uint16_t seq, ravu_p2p_rtp_status* status);

// Field access on wire bytes; the null answers are 0xFFFFFFFF, -1 and 65535.
uint32_t ravu_p2p_rtp_get_timestamp(const ravu_p2p_rtp_hdr* hdr);
int ravu_p2p_rtp_set_timestamp(ravu_p2p_rtp_hdr* hdr, uint32_t ts);
uint16_t ravu_p2p_rtp_get_seq(const ravu_p2p_rtp_hdr* hdr);
uint32_t ravu_p2p_rtp_get_ssrc(const ravu_p2p_rtp_hdr* hdr);
int ravu_p2p_rtp_get_pt(const ravu_p2p_rtp_hdr* hdr);
int ravu_p2p_rtp_get_marker(const ravu_p2p_rtp_hdr* hdr);
void ravu_p2p_rtp_dump_rtp_hdr(const ravu_p2p_rtp_hdr* hdr);
