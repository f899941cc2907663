/*
 * Packs ring-buffer frames into a caller-owned slice buffer as header-plus-payload records.
 * cloud_slice_append checks the room left and drops P-frames until an I-frame opens the slice. It
 * stores P-frames as read, and encrypts I-frames and audio through the encOut scratch buffer. It
 * then re-checks the ring node before it advances position. cloud_slice_reset rewinds position and
 * re-arms the I-frame wait.
 */
#include "media/cloud_storage/cloud_storage_slice.h"

#include "base/log/log.h"
#include "media/crypt/media_encryptor.h"
#include "media/ring/ring_buffer.h"

#include <cstring>

const BYTE_T CLOUD_SLICE_DEFAULT_IV[16] = {0x5e, 0x1c, 0x9a, 0x07, 0xd2, 0xb8, 0x4f, 0x36,
                                           0xe0, 0xa1, 0x7c, 0x4b, 0x98, 0xd3, 0x26, 0x5f};

namespace
{

// Least significant byte first: v 0x1234 with 4 bytes writes 34 12 00 00.
void put_le(BYTE_T* p, UINT64_T v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<BYTE_T>(v >> (8 * i));
    }
}

void write_head(BYTE_T* p, const Ring_Buffer_Node_S* node, UINT_T size)
{
    put_le(p, static_cast<UINT_T>(node->type), 4);
    put_le(p + 4, size, 4);
    put_le(p + 8, node->timestamp, 8);
    put_le(p + 16, node->pts, 8);
}

} // namespace

VOID_T cloud_slice_reset(CLOUD_SLICE_S* slice)
{
    if (slice != nullptr) {
        slice->position = 0;
        slice->waitIFrame = TRUE;
    }
}

OPERATE_RET cloud_slice_append(CLOUD_SLICE_S* slice, const Ring_Buffer_Node_S* node, BOOL_T* dropped)
{
    if (slice == nullptr || node == nullptr || node->rawData == nullptr || slice->buffer == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (dropped != nullptr) {
        *dropped = FALSE;
    }
    // The sum is taken in 64 bits so it cannot wrap, and equality counts as full: size 1000,
    // position 900 and a 60-byte frame give 1000, which is refused.
    if (static_cast<UINT64_T>(slice->position) + CLOUD_SLICE_ROOM_MARGIN + node->size >= slice->size) {
        return OPRT_CLOUD_SLICE_FULL;
    }
    if (slice->position == 0) {
        slice->waitIFrame = TRUE;
    }
    BYTE_T* head = slice->buffer + slice->position;
    const bool encrypted = node->type == E_VIDEO_I_FRAME || node->type == E_AUDIO_FRAME;
    if (!encrypted) {
        if (slice->position == 0 || slice->waitIFrame) {
            PR_DEBUG("P frame arrive before I frame, skip");
            if (dropped != nullptr) {
                *dropped = TRUE;
            }
            return OPRT_OK;
        }
        std::memcpy(head + CLOUD_SLICE_HEAD_LEN, node->rawData, node->size);
        // The check runs after the copy so that bytes overwritten mid-copy are caught; position
        // has not moved, so those bytes stay outside the filled part.
        if (ravu_ipc_ring_buffer_frame_intact(node) != OPRT_OK) {
            return OPRT_RING_FRAME_LATE; // position unchanged: the record is not kept
        }
        write_head(head, node, node->size);
        slice->position += CLOUD_SLICE_HEAD_LEN + node->size;
        return OPRT_OK;
    }
    // PKCS#7 adds 1 to 16 bytes, so 1000 bytes encrypt to 1008 and 1024 bytes to 1040.
    if (slice->encOut == nullptr || node->size + 16 > slice->encOutSize) {
        PR_ERR("frame size %u beyond encryption buffer %u", node->size, slice->encOutSize);
        return OPRT_INVALID_PARM;
    }
    UINT_T outLen = 0;
    OPERATE_RET ret =
        OpensslAES_CBC128_encrypt(node->rawData, node->size, slice->encOut, &outLen, slice->key, slice->iv);
    if (ret != OPRT_OK) {
        return ret;
    }
    if (ravu_ipc_ring_buffer_frame_intact(node) != OPRT_OK) {
        return OPRT_RING_FRAME_LATE;
    }
    // The margin covers the header and a full pad block.
    std::memcpy(head + CLOUD_SLICE_HEAD_LEN, slice->encOut, outLen);
    write_head(head, node, outLen);
    slice->position += CLOUD_SLICE_HEAD_LEN + outLen;
    // Audio is kept before the first I-frame, but only an I-frame lets P-frames in.
    if (node->type == E_VIDEO_I_FRAME) {
        slice->waitIFrame = FALSE;
    }
    return OPRT_OK;
}
