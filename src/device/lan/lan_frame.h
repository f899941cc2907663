// The LAN frame: big-endian words head 0x000055AA, fr_num, fr_type, len
// (bytes after it), [ret_code, device frames only], data, CRC-32 of head to
// data end, tail 0x0000AA55. Shared by the TCP link, the discovery broadcast
// and the access-point datagrams.
#pragma once

#include "base/types.h"

#define LAN_FRAME_HEAD 0x000055AAu
#define LAN_FRAME_TAIL 0x0000AA55u
#define LAN_FRAME_MIN 24u     // app frame with empty data
#define LAN_FRAME_LIMIT 4096u // len + 16 must stay below this
#define LAN_GW_FRAME_EXTRA 28u

// An app frame found in the received bytes; data points into the buffer and
// is valid during the callback only.
typedef struct {
    UINT_T fr_num;
    UINT_T fr_type;
    const BYTE_T* data;
    UINT_T data_len;
    BOOL_T crc_ok; // logged only: phone apps may not fill it
    BOOL_T sealed; // came in an open session: its data opened, its freshness the session's
} LAN_APP_FRAME_S;

typedef VOID_T (*LAN_FRAME_CB)(const LAN_APP_FRAME_S* frame, VOID_T* ctx);

// One reassembly buffer per client, filled by each readable round: frames
// split over reads are completed, never waited for.
typedef struct {
    BYTE_T buf[LAN_FRAME_LIMIT];
    UINT_T used;
} LAN_RX_BUF_S;

VOID_T lan_rx_reset(LAN_RX_BUF_S* rx);
// Appends received bytes and hands every complete frame to cb in order;
// returns the number of frames handed over.
UINT_T lan_rx_feed(LAN_RX_BUF_S* rx, const BYTE_T* data, UINT_T len, LAN_FRAME_CB cb, VOID_T* ctx);

// Parses one whole datagram as an app frame (access-point provisioning):
// OPRT_INVALID_PARM when the head, length or tail do not hold.
OPERATE_RET lan_frame_parse_datagram(const BYTE_T* data, UINT_T len, LAN_APP_FRAME_S* frame);

// Builds a device frame (data + 28 bytes) into a Malloc buffer.
OPERATE_RET lan_frame_build_gw(UINT_T fr_num, UINT_T fr_type, UINT_T ret_code, const BYTE_T* data, UINT_T len,
                               BYTE_T** out, UINT_T* out_len);
