// SDP models of an RTC session (one local, one remote): the browser dialect
// writer (BUNDLE, rtcp-mux, trickle ICE, DTLS fingerprint and setup role) with
// the "application ... ravu" section of the KCP data channels and their AES
// key, the line parser, and negotiation. Candidates are never written (they
// trickle separately); parsed ones are collected for the engine.
//
// A written SDP carries the data channels' key (a=aes-key): never log one at
// info level or above.
#pragma once

#include "base/util/ravu_list.h"

#include <cstdint>

enum : uint32_t {
    RAVU_P2P_RTC_SDP_DIR_NONE = 0, // written as "inactive"
    RAVU_P2P_RTC_SDP_DIR_SENDONLY = 1,
    RAVU_P2P_RTC_SDP_DIR_RECVONLY = 2,
    RAVU_P2P_RTC_SDP_DIR_SENDRECV = 3,
};

enum : uint32_t {
    RAVU_P2P_RTC_SDP_SETUP_ACTIVE = 1,
    RAVU_P2P_RTC_SDP_SETUP_PASSIVE = 2, // any other value: "actpass"
};

enum : uint32_t {
    RAVU_P2P_RTC_SDP_VIDEO_PLAIN = 1,
    RAVU_P2P_RTC_SDP_VIDEO_RTX = 2,
};

struct ravu_p2p_rtc_sdp_candidate {
    LIST_HEAD link;
    char line[256]; // "candidate:..." (the attribute without "a=")
    uint64_t time_ms;
};

struct ravu_p2p_rtc_sdp_media {
    LIST_HEAD link;
    char type[8]; // "audio", "video" or "ravu"
    char mid[65];
};

struct ravu_p2p_rtc_sdp_audio_codec {
    LIST_HEAD link;
    char name[32];
    int pt;
    uint32_t ssrc;
    uint32_t clock;
    uint32_t channels;
};

struct ravu_p2p_rtc_sdp_video_codec {
    LIST_HEAD link;
    char name[32]; // "H264" or "rtx"
    int pt;
    int apt; // payload type an "rtx" record repairs, else -1
    uint32_t ssrc;
    uint32_t clock;
    char profile_level_id[65];
    int packetization_mode; // from a=fmtp; 0 when not given (RFC 6184)
};

struct ravu_p2p_rtc_sdp_ravu_codec {
    LIST_HEAD link;
    char name[32];
    int pt;
    int value;
};

struct ravu_p2p_rtc_sdp {
    uint32_t in_use;
    char stream_id[65];
    char cname[65];
    char aes_key[48]; // lower-case hex
    char fingerprint[256];
    char ice_ufrag[128];
    char ice_pwd[128];
    LIST_HEAD candidates;
    LIST_HEAD media;
    uint32_t setup_role;
    char audio_track_id[65];
    uint32_t audio_direction;
    LIST_HEAD audio_codecs;
    ravu_p2p_rtc_sdp_audio_codec audio_codec; // chosen
    uint32_t audio_second_ssrc;
    char video_track_id[65];
    uint32_t video_mode;
    uint32_t video_direction;
    LIST_HEAD video_codecs;
    ravu_p2p_rtc_sdp_video_codec video_codec; // chosen
    ravu_p2p_rtc_sdp_video_codec rtx_codec;   // chosen RTX, pt -1 when none
    LIST_HEAD ravu_codecs;
    ravu_p2p_rtc_sdp_ravu_codec ravu_codec; // chosen
};

// The model must be zeroed before its first init. ufrag and pwd are copied
// only when both are given; track ids are 32 random characters. 0.
int ravu_p2p_rtc_sdp_init(ravu_p2p_rtc_sdp* sdp, const char* stream_id, const char* cname,
                          const char* fingerprint, const char* ice_ufrag, const char* ice_pwd,
                          uint32_t setup_role);
void ravu_p2p_rtc_sdp_deinit(ravu_p2p_rtc_sdp* sdp);

// Key bytes as hex; -1 when 2 x len exceeds 47. len 0 clears it.
int ravu_p2p_rtc_sdp_set_aes_key(ravu_p2p_rtc_sdp* sdp, const uint8_t* key, int len);
// The len key bytes from exactly 2 x len hex digits; -1 for any other text.
int ravu_p2p_rtc_sdp_get_aes_key(const ravu_p2p_rtc_sdp* sdp, uint8_t* key, int len);

int ravu_p2p_rtc_sdp_add_media(ravu_p2p_rtc_sdp* sdp, const char* mid, const char* type);
int ravu_p2p_rtc_sdp_set_media_type(ravu_p2p_rtc_sdp* sdp, const char* mid, const char* type);
// Only payload type 0 is taken; a null name adds the default "PCMU" 0, SSRC 0, 8000 Hz, 1 channel.
int ravu_p2p_rtc_sdp_add_audio_codec(ravu_p2p_rtc_sdp* sdp, const char* name, int pt, uint32_t ssrc,
                                     uint32_t clock, uint32_t channels);
int ravu_p2p_rtc_sdp_add_video_codec(ravu_p2p_rtc_sdp* sdp, const char* name, int pt, uint32_t ssrc,
                                     uint32_t clock, const char* profile_level_id);
int ravu_p2p_rtc_sdp_add_video_rtx_codec(ravu_p2p_rtc_sdp* sdp, int apt, int pt, uint32_t ssrc,
                                         uint32_t clock);
int ravu_p2p_rtc_sdp_add_ravu_codec(ravu_p2p_rtc_sdp* sdp, const char* name, int pt, int value);
// A line equal to one already held is ignored (0).
int ravu_p2p_rtc_sdp_add_candidate(ravu_p2p_rtc_sdp* sdp, const char* line);
int ravu_p2p_rtc_sdp_update_audio_codec(ravu_p2p_rtc_sdp* sdp, int pt, const char* name, const char* clock,
                                        const char* channels);
int ravu_p2p_rtc_sdp_update_video_codec(ravu_p2p_rtc_sdp* sdp, int pt, const char* name, const char* clock);

// The engine's local media and codecs. Unless the media are taken from the
// peer, the media "audio0", "video0", "ravu0" and the key; always PCMU/0,
// H264/96 (42001f), rtx/97 for 96 and AES/KCP 6001, with random SSRCs.
int ravu_p2p_rtc_sdp_set_local_media(ravu_p2p_rtc_sdp* sdp, int media_from_peer, const uint8_t* aes_key,
                                     int key_len);

// Writes the SDP ("offer": every codec; else an answer with the chosen ones)
// into buffer without passing size; its length, or -1 when a line does not
// fit. A terminating zero follows when there is room for it.
int ravu_p2p_rtc_sdp_encode(const ravu_p2p_rtc_sdp* sdp, const char* type, char* buffer, int size);
// Parses text into a freshly initialised model. 0.
int ravu_p2p_rtc_sdp_decode(ravu_p2p_rtc_sdp* sdp, const char* text);
int ravu_p2p_rtc_sdp_negotiate(ravu_p2p_rtc_sdp* local, ravu_p2p_rtc_sdp* remote, const char* remote_type);

// The record of the model a node of one of its lists belongs to.
template <class Record> Record* sdp_entry(LIST_HEAD* pos)
{
    return ravu_list_entry(pos, Record, link);
}
