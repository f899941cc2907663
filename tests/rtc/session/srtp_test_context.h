// A libsrtp context under a fixed 30-byte key and salt, the far end of the
// browser media tests (AES128_CM_HMAC_SHA1_80 for RTP and RTCP, window 128).
#pragma once

#include <srtp2/srtp.h>

#include <cstdint>

namespace ravu_test
{

inline srtp_t make_srtp_context(const uint8_t* key30, srtp_ssrc_type_t type)
{
    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = const_cast<uint8_t*>(key30);
    policy.window_size = 128;
    srtp_t ctx = nullptr;
    return srtp_create(&ctx, &policy) == srtp_err_status_ok ? ctx : nullptr;
}

} // namespace ravu_test
