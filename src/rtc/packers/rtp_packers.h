// RTP packers of the transfer module: H.264 and H.265 (single NAL unit or
// fragments of 1250 payload bytes), G.711/PCM and AAC (RFC 3640 AU header),
// with the Annex-B functions that cut a frame into NAL units and the unpackers
// of received talkback and stored media. They write into caller buffers and
// keep only per-client counters (one control block, one index per client,
// each index used by one thread at a time).
#pragma once

#include "base/types.h"

#include <cstdint>

enum : int {
    RAVU_PACK_MAX_CLIENTS = 20,
    RAVU_PACK_FRAGMENT = 1250, // payload bytes of one video fragment
    RAVU_PACK_PCM_MAX = 1414,  // longest PCM/G.711 payload packed
    RAVU_PACK_AAC_MAX = 1416,  // longest AAC frame packed
    RAVU_PACK_DEFAULT_MAX_FRAME = 307200,
};

typedef struct {
    int startcodeprefix_len; // 3 or 4
    unsigned len;            // after the start code, NAL header included
    unsigned max_size;
    int forbidden_bit;     // header & 0x80
    int nal_reference_idc; // header & 0x60
    int nal_unit_type;     // header & 0x1F
    uint8_t* buf;          // the NAL header inside the caller's frame
    unsigned short lost_packets;
} NALU_T;

typedef enum {
    SPLIT_NO = 0,
    SPLIT_HEAD = 1,
    SPLIT_MID = 2,
    SPLIT_TAIL = 3,
} NAL_SPLIT_E;

typedef struct {
    uint32_t syncword;
    uint32_t id;
    uint32_t layer;
    uint32_t protection_absent;
    uint32_t profile;
    uint32_t sf_index;
    uint32_t private_bit;
    uint32_t channel_configuration;
    uint32_t original;
    uint32_t home;
    uint32_t copyright_identification_bit;
    uint32_t copyright_identification_start;
    uint32_t aac_frame_length;
    uint32_t adts_buffer_fullness;
    uint32_t no_raw_data_blocks_in_frame;
} ADTS_HEADER;

typedef enum {
    AAC_PF_MAIN = 0,
    AAC_PF_LC = 1,
    AAC_PF_SSR = 2,
    AAC_PF_RESERVED = 3,
} AAC_PF_TYPE_E;

typedef enum {
    SF_96 = 0,
    SF_88_2,
    SF_64,
    SF_48,
    SF_44_1,
    SF_32,
    SF_24,
    SF_22_05,
    SF_16,
    SF_12,
    SF_11_025,
    SF_8,
} SAMPL_FREQ_E;

typedef enum {
    RD_CHAN_CFG_AOT = 0,
    RD_CHAN_CFG_MONO = 1,
    RD_CHAN_CFG_STEREO = 2,
} RD_CHAN_CFG_E;

// Annex B.
// Offset of the first start code among the first len - 4 positions (-1: none,
// or len <= 4); *nal_len is the distance to the next start code at or before
// len - 5, else to the end (start code included).
int ravu_ipc_get_nal_offset(const uint8_t* data, int len, int* nal_len);
// Fills nalu from a NAL unit beginning with its start code. 0 or -1.
int ravu_ipc_get_annexb_nalu(NALU_T* nalu, uint8_t* data, int len);

// Video. RTP timestamp = low 32 bits of pts. 0, or -1 for refused input.
int ravu_ipc_pack_h264_rtp_pack(const NALU_T* nalu, int offset, NAL_SPLIT_E split, uint8_t* out, int* out_len,
                                uint64_t pts, int client);
int ravu_ipc_pack_h265_rtp_pack(const NALU_T* nalu, int offset, NAL_SPLIT_E split, uint8_t* out, int* out_len,
                                uint64_t pts, int client);
// Hands on one packet of a frame: rtp_len bytes at the buffer given to the
// frame packer, whose bytes it leaves as they are (the header is written once
// a frame). A result other than 0 ends the frame with it.
typedef int (*RAVU_PACK_SINK_F)(void* ctx, int rtp_len);
// Cuts an Annex-B frame into NAL units as ravu_ipc_get_nal_offset does and
// packs them as the two calls above (h265 non-zero for the second), each
// packet in turn into out and handed to sink: every piece is copied and
// searched for the next start code in one pass, so the frame is read once.
// out holds 1265 bytes; its first byte is written whole. 0; -2 for a frame
// without a unit or with an empty one; -1 for a unit the packers refuse or a
// bad client; else the sink's result.
int ravu_ipc_pack_video_frame(int h265, const uint8_t* frame, int len, uint8_t* out, uint64_t pts, int client,
                              RAVU_PACK_SINK_F sink, void* ctx);
// The client's video packet counter (the sequence number of its last
// packet), and its setting: a frame packed again from its start, after the
// counter is set back, gives the same packets.
uint16_t ravu_ipc_pack_video_seq(int h265, int client);
void ravu_ipc_pack_set_video_seq(int h265, int client, uint16_t seq);
// Appends the NAL unit bytes of one packet to out at *out_len (Annex B start
// codes before each unit); -2 when they would pass out_size, -1 for bad input.
int ravu_ipc_unpack_h264_rtp(const uint8_t* rtp, int len, uint8_t* out, int* out_len, int out_size);

// Audio. mode is the wire codec number: 133 u-law (PT 0), 134 A-law (PT 8), other PT 99.
int ravu_ipc_pack_pcm_rtp(const uint8_t* pcm, int pcm_len, int mode, int* rtp_len, uint8_t* out, uint64_t pts,
                          int client);
int ravu_ipc_unpack_pcm_rtp(const uint8_t* rtp, int rtp_len, uint8_t* pcm, int* pcm_len, int pcm_size);
// aac is a raw frame (no ADTS header).
int ravu_ipc_pack_aac_rtp(const uint8_t* aac, int aac_len, int* rtp_len, uint8_t* out, int client);
int ravu_ipc_unpack_aac_rtp(const uint8_t* rtp, int rtp_len, uint8_t* aac, int* aac_len, int aac_size);
// buf holds at least 7 bytes.
int ravu_ipc_parse_adts_header(const uint8_t* buf, ADTS_HEADER* adts);
// Writes a 7-byte header for a frame of aac_len bytes (header included) after
// clearing 60 bytes of out.
int ravu_ipc_comb_adts_header(int profile, int sf, int channels, int aac_len, uint8_t* out);
