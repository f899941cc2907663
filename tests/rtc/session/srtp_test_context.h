// A libsrtp context under a fixed 30-byte key and salt, the far end of the
// browser media tests (AES128_CM_HMAC_SHA1_80 for RTP and RTCP, window 128).
#pragma once

#include "common/hex.h"
#include "common/subprocess.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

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

// An RTP packet of version 2 without marker: the 12-byte header, then the payload.
inline std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                       const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> p = {0x80, pt, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    for (const uint32_t v : {ts, ssrc}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            p.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The independent judge (tests/rtc/srtp_judge.py, pylibsrtp) run on packets
// in one session of its own under key30 as the client's: op is protect,
// unprotect, protect_rtcp or unprotect_rtcp. Its packets in order; fewer
// when it refused one (its exit status in *rc).
inline std::vector<std::vector<uint8_t>> srtp_judge(const std::string& op, const uint8_t* key30,
                                                    const std::vector<std::vector<uint8_t>>& packets, int* rc)
{
    std::vector<uint8_t> material(60, 0);
    std::copy(key30, key30 + 16, material.begin());
    std::copy(key30 + 16, key30 + 30, material.begin() + 32);
    std::string cmd = std::string(RAVU_PYTHON) + " " RAVU_SOURCE_DIR "/tests/rtc/srtp_judge.py " + op + " " +
                      to_hex(material) + " client";
    for (const std::vector<uint8_t>& p : packets) {
        cmd += " " + to_hex(p);
    }
    std::istringstream out(run_command(cmd, rc));
    std::vector<std::vector<uint8_t>> got;
    for (std::string line; std::getline(out, line);) {
        if (!line.empty()) {
            got.push_back(from_hex(line));
        }
    }
    return got;
}

} // namespace ravu_test
