// G.711 conversion over the compile-time tables.
#include "media/codec/g711_codec.h"

#include "base/log/log.h"
#include "media/codec/g711_tables.h"

#include <cstring>

namespace
{

int16_t sample_at(const UCHAR_T* src, size_t i)
{
    // memcpy reads the two bytes in host order without needing src to be aligned for int16_t.
    int16_t s = 0;
    std::memcpy(&s, src + i * 2, sizeof s);
    return s;
}

UCHAR_T encode_sample(UCHAR_T type, int16_t sample)
{
    int magnitude = sample;
    // The mask clears bit 7 for negative samples, so a sample and its negation give codes that
    // differ only in that bit.
    UCHAR_T mask = 0xFF;
    if (sample < 0) {
        magnitude = -magnitude;
        mask = 0x7F;
    }
    if (magnitude > g711::kMaxMagnitude) {
        magnitude = g711::kMaxMagnitude; // -32768 would index past the tables
    }
    if (type != 0) {
        if (magnitude <= 3) {
            return mask;
        }
        // The index is (magnitude - 4) >> 3: a sample of 100 uses entry 12, and -100 gives the
        // same entry with bit 7 cleared.
        return static_cast<UCHAR_T>(mask & g711::kLinearToUlaw[static_cast<size_t>((magnitude - 4) >> 3)]);
    }
    // A-law steps by 16: magnitude 100 uses entry 6, and 32767 uses the last entry, 2047.
    return static_cast<UCHAR_T>(mask & g711::kLinearToAlaw[static_cast<size_t>(magnitude >> 4)]);
}

// Codes every `stride`-th of the srcLen / 2 samples.
INT_T encode(const char* func, UCHAR_T type, const UCHAR_T* src, UINT_T srcLen, UCHAR_T* dst, UINT_T* pOut,
             UINT_T stride)
{
    if (src == nullptr || dst == nullptr || pOut == nullptr) {
        PR_ERR("%s %d error", func, __LINE__);
        return OPRT_COM_ERROR;
    }
    // srcLen 10 with stride 2 gives 10 / 4 = 2 code bytes, taken from samples 0 and 2; the
    // leftover bytes are ignored.
    const UINT_T count = srcLen / (2 * stride);
    for (UINT_T i = 0; i < count; ++i) {
        dst[i] = encode_sample(type, sample_at(src, static_cast<size_t>(i) * stride));
    }
    *pOut = count;
    return OPRT_OK;
}

} // namespace

INT_T ravu_g711_encode(UCHAR_T type, const UCHAR_T* src, UINT_T srcLen, UCHAR_T* dst, UINT_T* pOut)
{
    return encode(__func__, type, src, srcLen, dst, pOut, 1);
}

INT_T ravu_g711_encode_16K(UCHAR_T type, const UCHAR_T* src, UINT_T srcLen, UCHAR_T* dst, UINT_T* pOut)
{
    return encode(__func__, type, src, srcLen, dst, pOut, 2);
}

INT_T ravu_g711_decode(UCHAR_T type, const UCHAR_T* src, UINT_T srcLen, UCHAR_T* dst, UINT_T* pOut)
{
    if (src == nullptr || dst == nullptr || pOut == nullptr) {
        PR_ERR("%s %d error", __func__, __LINE__);
        return OPRT_COM_ERROR;
    }
    // type picks the law as in encoding: non-zero is mu-law, zero is A-law.
    const auto& table = type != 0 ? g711::kUlawToLinear : g711::kAlawToLinear;
    for (UINT_T i = 0; i < srcLen; ++i) {
        const int16_t s = table[src[i]];
        // Written bytewise so that dst needs no alignment; each sample is stored in host order.
        std::memcpy(dst + static_cast<size_t>(i) * 2, &s, sizeof s);
    }
    *pOut = srcLen * 2;
    return OPRT_OK;
}

INT_T ravu8KResample16K(const SHORT_T* pInAudioData, INT_T nInAudioLen, SHORT_T* pOutAudioData,
                        INT_T* nOutAudioLen)
{
    if (pInAudioData == nullptr || pOutAudioData == nullptr || nOutAudioLen == nullptr) {
        PR_ERR("%s %d error", __func__, __LINE__);
        return OPRT_COM_ERROR;
    }
    if (nInAudioLen <= 0) {
        *nOutAudioLen = 0;
        return OPRT_OK;
    }
    for (INT_T i = 0; i < nInAudioLen; ++i) {
        // Sample i fills output slots 2i and 2i+1, so an input of 10, 20 becomes 10, 10, 20, 20.
        pOutAudioData[2 * i] = pInAudioData[i];
        pOutAudioData[2 * i + 1] = pInAudioData[i];
    }
    *nOutAudioLen = nInAudioLen * 4;
    return OPRT_OK;
}
