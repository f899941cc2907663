// The slot's media buffers as the commands need them: allocated on a live or
// playback start, and the wait until no media path uses them.
#include "base/log/log.h"
#include "media/ring/ring_buffer.h"
#include "rtc/transfer/media/media_seams.h"
#include "rtc/transfer/phone/p2p_cmd.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace phone_cmd
{

// Two idle reads in a row, or 300 checks (about 9 s at the default pause). A use of the media buffers is
// taken in the same hold of the slot mutex that sees a media bit of cmd: with none of them set and no use
// held under that mutex, no use can begin, and the slot is idle at once (a live start then waits for no
// poll).
VOID_T wait_concurr_idle(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    {
        std::lock_guard<std::mutex> lock(s.cmutex);
        if ((s.cmd & (P2P_VIDEO | P2P_AUDIO | P2P_PB_VIDEO | P2P_PB_AUDIO)) == 0 &&
            s.p2pBuffStat.load() == 0) {
            PR_DEBUG("session[%d] concurr idle", slot);
            return;
        }
    }
    INT_T idle = 0;
    INT_T checks = 0;
    for (; checks < 300 && idle < 2; ++checks) {
        idle = s.p2pBuffStat.load() == 0 ? idle + 1 : 0;
        if (idle >= 2) {
            break;
        }
        if (checks % 100 == 99) {
            PR_DEBUG("session[%d] wait ...", slot);
        }
        transfer_media_sleep_ms(transfer_idle_check_ms());
    }
    PR_DEBUG("session[%d] concurr idle[%d][%d]", slot, idle, checks);
}

UINT_T frame_size()
{
    const INT_T size = ravu_ipc_ring_buffer_get_max_frame_size();
    return size <= 0 ? P2P_DEFAULT_FRAME_SIZE : static_cast<UINT_T>(size);
}

SlotBuffer alloc_buffer(UINT_T size)
{
    return SlotBuffer(static_cast<BYTE_T*>(std::calloc(size, 1)));
}

bool alloc_video(INT_T slot)
{
    P2P_SESSION_S& s = slot_of(slot);
    std::lock_guard<std::mutex> lock(s.cmutex);
    if (!s.pVideoRtpBuff) {
        s.pVideoRtpBuff = alloc_buffer(P2P_RTP_BUF_LEN);
        if (!s.pVideoRtpBuff) {
            PR_ERR("session[%d] rtpBuff malloc failed", slot);
            return false;
        }
    }
    return true;
}

bool alloc_audio(P2P_SESSION_S& s)
{
    std::lock_guard<std::mutex> lock(s.cmutex);
    if (!s.pAudioRtpBuff) {
        s.pAudioRtpBuff = alloc_buffer(P2P_RTP_BUF_LEN);
    }
    if (!s.pAudioAesBuff) {
        s.pAudioAesBuff = alloc_buffer(P2P_RTP_BUF_LEN);
    }
    if (s.pAudioRtpBuff) {
        std::memset(s.pAudioRtpBuff.get(), 0, P2P_RTP_BUF_LEN);
    }
    return s.pAudioRtpBuff && s.pAudioAesBuff;
}

VOID_T reset_reader(INT_T channel, INT_T slot)
{
    const INT_T reader = p2p_session_reader_slot(slot);
    if (reader >= 0) {
        ravu_ipc_ring_buffer_clean_user_state(channel, reader);
    }
}

VOID_T clear_cmd(P2P_SESSION_S& s, UINT_T bits)
{
    s.cmd.fetch_and(~bits);
}

} // namespace phone_cmd
