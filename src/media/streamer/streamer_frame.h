// The cloud-gateway streamer's wire: frames, the four-step authentication and
// the receive step. All numbers on the wire are big-endian.
//
// Frame: a 28-byte header {u32 version 1, u32 type (0 P, 1 I, 3 audio,
// 4 command), u32 size (bytes after the header), 16 IV characters}, then a
// block (command 36, video 44, audio 40 bytes), the AES-128-CBC ciphertext
// under the encryptor's cloud key, and a 32-byte HMAC-SHA256 trailer under
// the device's local_key over header, block and the LAST ciphertext block.
//
// Limits kept because the gateway speaks them: the trailer covers only the
// last ciphertext block, so middle blocks can be changed unnoticed; a
// 36-byte command frame has no trailer, so a DISCONNECT can be injected on the
// path; nothing prevents a frame from being replayed.
#pragma once

#include "base/crypto/sha256.h"
#include "base/types.h"
#include "media/crypt/media_encryptor.h"
#include "media/hooks/transfer_types.h"
#include "media/ring/ring_buffer.h"

#include <atomic>

#define STREAMER_HEAD_LEN 28
#define STREAMER_CMD_BLOCK_LEN 36
#define STREAMER_VIDEO_BLOCK_LEN 44
#define STREAMER_AUDIO_BLOCK_LEN 40
#define STREAMER_SIGN_LEN 32
// A command frame's head: the frame head and the command block.
constexpr UINT_T kStreamerCmdHead = STREAMER_HEAD_LEN + STREAMER_CMD_BLOCK_LEN;
#define STREAMER_RECV_BUF_LEN 4200
// The largest `size` a received frame may announce.
#define STREAMER_RECV_MAX_SIZE (STREAMER_RECV_BUF_LEN - STREAMER_HEAD_LEN)
// Send buffer beyond the largest frame: header, video block, a full pad block, trailer.
#define STREAMER_SEND_OVERHEAD (STREAMER_HEAD_LEN + STREAMER_VIDEO_BLOCK_LEN + 16 + STREAMER_SIGN_LEN)
#define STREAMER_DEFAULT_MAX_FRAME 307200

#define OPRT_STREAMER_NO_MEM (-3)
#define OPRT_STREAMER_BAD_TYPE (-4)
#define OPRT_STREAMER_BAD_CMD (-5)
#define OPRT_STREAMER_BAD_ORDER (-2)
#define OPRT_STREAMER_CLOSED (-703)
#define OPRT_STREAMER_SEND_FAIL (-909)
#define OPRT_STREAMER_FRAME_LEN (-918)
#define OPRT_STREAMER_BUSY (-938)

typedef enum {
    E_CMD_REQUEST = 0,
    E_CMD_RESPONSE = 1,
    E_CMD_ACK = 2,
    E_CMD_COMPLETE = 3,
    E_CMD_DISCONNECT = 4,
    E_CMD_SET_CONFIG = 5,
    E_CMD_AUDIO_CTRL = 6,
    E_CMD_MAX = 7,
} CMD_ID_E;

typedef enum {
    E_STREAM_AUDIO = 1,
    E_STREAM_VIDEO_MAIN = 2,
    E_STREAM_VIDEO_SUB = 4,
    E_STREAM_VIDEO_3RD = 8,
    E_STREAM_MAX = 255,
} STREAM_TYE_E;

typedef enum {
    E_STATUS_OK = 200,
    E_STATUS_AUTH_FAIL = 401,
} AUTH_STATUS_E;

typedef enum {
    E_STREAMING_DISCONNECT = 0,
    E_STREAMING_START = 1,
    E_STREAMING_STOP = 2,
    E_STREAMING_AUTH_REQUEST = 3,
    E_STREAMING_AUTH_ACK = 4,
    E_STREAMING_AUTH_WAIT = 5,
    E_STREAMING_ONGOING = 6,
    E_STREAMING_MAX = 7,
} STREAMING_STATUS_E;

typedef enum {
    E_RECV_HEAD = 0,
    E_RECV_BODY = 1,
    E_RECV_INVAILD = 2,
} RECV_STAGE_E;

// Session values of the exchange. Texts are kept terminated; the session id
// goes on the wire as its 32 bytes.
typedef struct {
    CHAR_T userName[33];
    CHAR_T passWord[33];
    CHAR_T sessionID[33];
    CHAR_T devRandom[33];
    CHAR_T serverRandom[65];
    CHAR_T signature[65];
    UINT_T streamType;
    INT_T fd;
} SESSION_INFO_S;

typedef struct {
    UINT_T audioCodec;
    UINT_T audioSample;
    UINT_T audioDatabits;
    UINT_T audioChannel;
    BOOL_T enable;
} SPEAKER_INFO_T;

// A channel's media description as the video and audio blocks carry it.
typedef struct {
    UINT_T codec;
    UINT_T width;
    UINT_T height;
    UINT_T fps;
    UINT_T sample;
    UINT_T databits;
} STREAMER_CHANNEL_INFO_S;

typedef struct {
    RECV_STAGE_E stage;
    UINT_T data_size; // bytes of the current frame wanted (header, then header + body)
    UINT_T left_size; // of those, still to come
} RECV_MGT_T;

// What one connection's frames are built from and act on. The streamer owns
// one; tests and fuzz targets make their own.
typedef struct {
    CHAR_T devId[26];
    CHAR_T localKey[17];
    SESSION_INFO_S sessionInfo;
    std::atomic<STREAMING_STATUS_E> status; // written by the streamer thread, read by the operations
    BOOL_T ackSent;                         // an ACK went out on this connection
    BOOL_T startRaised;                     // its streaming start went out, its stop not yet
    BOOL_T needPreRecord[4];                // per stream kind: restart the reader at a new I-frame
    SPEAKER_INFO_T speaker;
    ENCRYPTOR_S* pEncryptor;
    TRANSFER_EVENT_CB eventCb;
    TRANSFER_REV_AUDIO_CB audioDataCb;
    OPERATE_RET (*frameIntact)(const Ring_Buffer_Node_S* node); // NULL: the ring buffer's check
    BYTE_T* pSendBuffer;
    UINT_T sendBufferLen;
    BYTE_T pReceiveBuffer[STREAMER_RECV_BUF_LEN];
    BYTE_T plainBuffer[STREAMER_RECV_BUF_LEN];
    BYTE_T signInput[STREAMER_HEAD_LEN + STREAMER_VIDEO_BLOCK_LEN + 16];
    RECV_MGT_T recv;
    // The trailer HMAC's inner and outer hashes with their key blocks taken,
    // made once per localKey (signKey) rather than per frame.
    BOOL_T signKeyed;
    CHAR_T signKey[17];
    sha2_context signInner;
    sha2_context signOuter;
} STREAMER_LINK_S;

// HMAC-SHA256 of the text under the session password, as 64 lower-case hex
// characters and a terminator (signHexString holds 65).
VOID_T CalculateSignature(const STREAMER_LINK_S* link, const CHAR_T* stringToSign, UINT_T stringLen,
                          CHAR_T* signHexString);
// 1 when the HMAC under local_key of the first headLen bytes of frame and the
// 16-byte last cipher block equals the 32 bytes at sign (compared in constant time).
INT_T CheckRecvSignature(STREAMER_LINK_S* link, const BYTE_T* frame, UINT_T headLen, const BYTE_T* lastBlock,
                         const BYTE_T* sign);
// Builds a REQUEST (new devRandom) or ACK frame in the send buffer; its total
// length, 0 when nothing was built.
UINT_T PrepareAuthBuffer(STREAMER_LINK_S* link, CMD_ID_E cmdID, AUTH_STATUS_E status);
// Builds the media frame of a ring node of a stream kind (E_STREAM_*) in the
// send buffer, encrypting from the node in place; its total length, 0 when
// the frame is skipped (encryption failure, or the node was overwritten
// meanwhile: the kind's needPreRecord is then raised).
UINT_T streamer_build_media_frame(STREAMER_LINK_S* link, UINT_T streamKind, const Ring_Buffer_Node_S* node,
                                  const STREAMER_CHANNEL_INFO_S* info);

// The receive step: reads what the non-blocking fd has of the current frame;
// a complete frame is checked and handled. 0 to carry on; a negative code
// ends the connection (-918 frame length, -4 frame type, -703 closed by the
// gateway, -5 a command the device does not take, or a read error).
// COMPLETE 401 sets status START (reconnect), DISCONNECT sets STOP.
OPERATE_RET streamer_recv_step(STREAMER_LINK_S* link, INT_T fd);
// Clears the receive and exchange state for a new connection.
VOID_T streamer_link_reset(STREAMER_LINK_S* link);
