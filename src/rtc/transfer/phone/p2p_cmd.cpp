// The command table of channel 0: each command (the head's high_cmd) to the
// handler of its family, and the plain queries answered here: the abilities
// (1), the talkback audio the device takes (2), the clarity (5) and the
// protocol version (10).
#include "rtc/transfer/phone/p2p_cmd.h"
#include "base/log/log.h"

#include <array>
#include <cstring>
#include <iterator>

namespace phone_cmd
{

namespace
{

constexpr UINT_T kProtocolVersion = 0x00010001;

// Command 0 gets no answer.
Handled no_answer(INT_T, const P2P_CMD_PARSE_T&, const BYTE_T*, UINT_T)
{
    return true;
}

Handled ability_query(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    std::array<BYTE_T, 8> ability{};
    std::memcpy(ability.data(), body, len < 8 ? len : 8);
    std::memset(ability.data() + 4, 0, 4);
    raise(TRANS_ABILITY_QUERY, ability.data());
    return reply(slot, head, ability.data(), ability.size());
}

Handled talk_audio_query(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    const P2P_CTL_S& ctl = p2p_ctl();
    const UINT_T resp[6] = {word(body, len, 0),
                            1,
                            static_cast<UINT_T>(ctl.rev_audio_codec),
                            static_cast<UINT_T>(ctl.audio_sample),
                            static_cast<UINT_T>(ctl.audio_databits),
                            static_cast<UINT_T>(ctl.audio_channel)};
    return reply(slot, head, resp, sizeof resp);
}

// Command 4 is not served: the common reply with "failed".
Handled not_served(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    return com_reply(slot, head, word(body, len, 0), RESULT_FAILED);
}

Handled clarity_query(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    const UINT_T resp[3] = {word(body, len, 0), 6, static_cast<UINT_T>(slot_of(slot).curClarity.load())};
    return reply(slot, head, resp, sizeof resp);
}

Handled version_query(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T*, UINT_T)
{
    return reply(slot, head, &kProtocolVersion, sizeof kProtocolVersion);
}

// Indexed by high_cmd.
constexpr CommandHandler kCommands[] = {
    no_answer,        // 0
    ability_query,    // 1
    talk_audio_query, // 2
    record_query_cmd, // 3: month and day of recordings
    not_served,       // 4
    clarity_query,    // 5
    live_cmd,         // 6
    playback_cmd,     // 7
    speaker_cmd,      // 8
    clarity_set_cmd,  // 9
    version_query,    // 10
    download_cmd,     // 11
};

} // namespace

Handled handle_command(INT_T slot, const P2P_CMD_PARSE_T& head, const BYTE_T* body, UINT_T len)
{
    if (head.high_cmd >= 6 && head.high_cmd <= 9) {
        p2p_log_step(static_cast<BYTE_T>(16 + head.high_cmd), static_cast<INT_T>(head.low_cmd));
    }
    if (head.high_cmd < std::size(kCommands)) {
        return kCommands[head.high_cmd](slot, head, body, len);
    }
    PR_ERR("CTRL CMD ERROR[%d]", head.high_cmd);
    const std::array<BYTE_T, 8> zero{};
    return reply(slot, head, zero.data(), zero.size());
}

} // namespace phone_cmd
