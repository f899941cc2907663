// The transfer module's control block, the application's callbacks and the
// small rules every part of the module shares.
#include "media/ring/ring_buffer.h"
#include "rtc/transfer/transfer_internal.h"

#include <cstdio>
#include <cstdlib>

namespace
{

// The module's one control block, zero-initialised as a static.
P2P_CTL_S s_p2p_ctl;
// Kept atomic because p2p_set_app_callbacks may replace a callback while other threads read it.
std::atomic<TRANSFER_EVENT_CB> s_event_cb{nullptr};
std::atomic<TRANSFER_REV_AUDIO_CB> s_audio_cb{nullptr};

} // namespace

VOID_T p2p_set_app_callbacks(TRANSFER_EVENT_CB event_cb, TRANSFER_REV_AUDIO_CB audio_cb)
{
    s_event_cb = event_cb;
    s_audio_cb = audio_cb;
}

P2P_CTL_S& p2p_ctl()
{
    return s_p2p_ctl;
}

TRANSFER_EVENT_CB p2p_event_cb()
{
    return s_event_cb.load();
}

TRANSFER_REV_AUDIO_CB p2p_audio_cb()
{
    return s_audio_cb.load();
}

INT_T p2p_default_clarity()
{
    // Standard clarity only when multi-video is on and defLiveMode is 0; otherwise high.
    return s_p2p_ctl.isMultiVideo == 1 && s_p2p_ctl.defLiveMode == 0 ? QZ_VIDEO_CLARITY_INNER_STANDARD
                                                                     : QZ_VIDEO_CLARITY_INNER_HIGH;
}

INT_T p2p_clarity_channel(INT_T clarity)
{
    // PROFLOW reads ring channel 2, STANDARD channel 1, and every other clarity channel 0.
    return clarity == QZ_VIDEO_CLARITY_INNER_PROFLOW ? 2 : clarity == QZ_VIDEO_CLARITY_INNER_STANDARD ? 1 : 0;
}

VOID_T p2p_release_ring_reader(INT_T slot)
{
    const INT_T reader = p2p_session_reader_slot(slot);
    if (reader < 0) {
        return;
    }
    // Only channels whose bit is set are stopped; the bits stay for p2p_renew_ring_reader.
    const UINT_T used = s_p2p_ctl.sessions[static_cast<size_t>(slot)].ringChannels.load();
    for (INT_T channel = 0; channel < E_CHANNEL_VIDEO_MAX; ++channel) {
        if ((used & (1U << channel)) != 0) {
            ravu_ipc_ring_buffer_stop_user(channel, reader);
        }
    }
}

VOID_T p2p_renew_ring_reader(INT_T slot)
{
    const INT_T reader = p2p_session_reader_slot(slot);
    if (reader < 0) {
        return;
    }
    // exchange(0) takes the bits and clears them in one step, so each channel is cleaned once and
    // a second call does nothing.
    const UINT_T used = s_p2p_ctl.sessions[static_cast<size_t>(slot)].ringChannels.exchange(0);
    for (INT_T channel = 0; channel < E_CHANNEL_VIDEO_MAX; ++channel) {
        if ((used & (1U << channel)) != 0) {
            ravu_ipc_ring_buffer_clean_user_state(channel, reader);
        }
    }
}

INT_T p2p_session_reader_slot(INT_T slot)
{
    // Slot 2 reads through reader 7 and slot 6 through reader 3; slots from 7 up, and negative
    // ones, get -1.
    if (slot >= 0 && slot <= 4) {
        return 5 + slot;
    }
    if (slot == 5 || slot == 6) {
        return slot - 3;
    }
    return -1;
}

VOID_T p2p_log_step(BYTE_T step, INT_T value)
{
    // Does nothing while no log sequence is set.
    if (s_p2p_ctl.log_seq == nullptr) {
        return;
    }
    LS_DATA_S entry{};
    entry.seq_num = step;
    entry.ldt = LDT_DEC;
    entry.data.dec_data = value;
    insert_log_seq(s_p2p_ctl.log_seq, &entry);
}

VOID_T p2p_log_text(BYTE_T step, const CHAR_T* text)
{
    P2P_CTL_S& ctl = p2p_ctl();
    if (ctl.log_seq == nullptr) {
        return;
    }
    LS_DATA_S entry{};
    entry.seq_num = step;
    entry.ldt = LDT_STRING;
    // Cut to the field on purpose.
    std::snprintf(entry.data.str_data, LOG_SEQ_STR_LEN + 1, "%.*s", LOG_SEQ_STR_LEN, text);
    insert_log_seq(ctl.log_seq, &entry);
}

void FreeDeleter::operator()(void* p) const
{
    // Slot buffers must come from malloc, calloc or realloc, since they are released with
    // std::free.
    std::free(p);
}
