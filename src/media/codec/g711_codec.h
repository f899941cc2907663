// G.711 conversion between 16-bit PCM (host order) and mu-law or A-law code
// bytes, and the 8 kHz to 16 kHz sample repeat used on the talkback path.
// A non-zero type selects mu-law, 0 A-law. Each call returns 0, or -1 for a
// missing buffer or length pointer (logged "<function> <line> error").
#pragma once

#include "base/types.h"

// srcLen counts bytes; srcLen / 2 samples (an odd last byte is dropped) become
// as many code bytes, and *pOut receives that count.
INT_T ravu_g711_encode(UCHAR_T type, const UCHAR_T* src, UINT_T srcLen, UCHAR_T* dst, UINT_T* pOut);
// 16 kHz input: every second sample is coded, so srcLen / 4 code bytes.
INT_T ravu_g711_encode_16K(UCHAR_T type, const UCHAR_T* src, UINT_T srcLen, UCHAR_T* dst, UINT_T* pOut);
// Each code byte becomes one 16-bit sample; *pOut receives 2 * srcLen (bytes).
INT_T ravu_g711_decode(UCHAR_T type, const UCHAR_T* src, UINT_T srcLen, UCHAR_T* dst, UINT_T* pOut);
// Repeats each sample once (no filter). nInAudioLen counts samples, while
// *nOutAudioLen receives bytes: 4 * nInAudioLen, or 0 when nInAudioLen <= 0.
// The output must hold 2 * nInAudioLen samples.
INT_T ravu8KResample16K(const SHORT_T* pInAudioData, INT_T nInAudioLen, SHORT_T* pOutAudioData,
                        INT_T* nOutAudioLen);
