/*
 * Carries phone requests for SD-card recordings to the SD-card service through the registered
 * link, and carries played frames back. Each request copies the link record once at entry, checks
 * its input and the entries it needs, then calls the service. TransferPbStart registers OnPbEvent,
 * OnPbVideo and OnPbAudio, which re-read the link on each call and tag frames with the media
 * description's main video or audio format. A finished playback, or a failed start or seek, sends
 * the transfer module's playback finish for that channel.
 */
#include "app/media/transfer_playback.h"

#include <cstdlib>

#include "app/media/media_handoff.h"
#include "app/media/transfer_link.h"
#include "base/log/log.h"
#include "media/media_types.h"

namespace
{

constexpr const char* kCb = "__RAVU_APP_p2p_event_cb";

// The client number is the playback index; the finish tells the transfer module that no more
// frames come for it.
void EndPlayback(const TRANSFER_LINK_S& l, UINT_T client)
{
    if (l.playback_send_finish == nullptr) {
        TransferLinkNotWired("playback finish");
        return;
    }
    l.playback_send_finish(static_cast<INT_T>(client));
}

void OnPbEvent(UINT_T pb_idx, SS_PB_EVENT_E event, VOID_T*)
{
    if (event == SS_PB_FINISH) {
        EndPlayback(TransferLinkCurrent(), pb_idx);
    }
}

void OnPbVideo(UINT_T pb_idx, MEDIA_FRAME_S* frame)
{
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    // Frames that arrive while the send entry is unset are dropped without a not-wired log line.
    if (frame == nullptr || l.playback_send_video_frame == nullptr) {
        return;
    }
    TRANSFER_VIDEO_FRAME_S v{};
    v.video_codec = IPC_APP_Get_Media_Info()->video_codec[E_CHANNEL_VIDEO_MAIN];
    // Any nonzero frame type is sent as 1 and zero as 0.
    v.video_frame_type = frame->type != 0 ? 1 : 0;
    v.p_video_buf = frame->p_buf;
    v.buf_len = frame->size;
    v.pts = frame->pts;
    v.timestamp = frame->timestamp;
    l.playback_send_video_frame(static_cast<INT_T>(pb_idx), &v);
}

void OnPbAudio(UINT_T pb_idx, MEDIA_FRAME_S* frame)
{
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    if (frame == nullptr || l.playback_send_audio_frame == nullptr) {
        return;
    }
    const IPC_MEDIA_INFO_S* m = IPC_APP_Get_Media_Info();
    TRANSFER_AUDIO_FRAME_S a{};
    a.audio_codec = m->audio_codec[E_CHANNEL_AUDIO];
    a.audio_sample = m->audio_sample[E_CHANNEL_AUDIO];
    a.audio_databits = m->audio_databits[E_CHANNEL_AUDIO];
    a.audio_channel = m->audio_channel[E_CHANNEL_AUDIO];
    a.p_audio_buf = frame->p_buf;
    a.buf_len = frame->size;
    a.pts = frame->pts;
    a.timestamp = frame->timestamp;
    l.playback_send_audio_frame(static_cast<INT_T>(pb_idx), &a);
}

// The SD service takes 16-bit years and months and an 8-bit day: a larger
// number would silently become another date.
bool DateFits(UINT_T year, UINT_T month, UINT_T day)
{
    // Example: year 70000 would truncate to 4464 as a USHORT_T, so it is refused.
    if (year > 0xFFFF || month > 0xFFFF || day > 0xFF) {
        PR_ERR("playback query %u-%u-%u refused", year, month, day);
        return false;
    }
    return true;
}

} // namespace

INT_T TransferPbQueryMonth(C2C_TRANS_QUERY_PB_MONTH_REQ* req)
{
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    // The month query passes day 0, so only year and month are checked.
    if (req == nullptr || !DateFits(req->year, req->month, 0)) {
        return -1;
    }
    if (l.pb_query_by_month == nullptr) {
        TransferLinkNotWired("month query");
        return -1;
    }
    // The service writes its result through req->day. Its return code is ignored, so a failed
    // query still returns 0.
    l.pb_query_by_month(static_cast<USHORT_T>(req->year), static_cast<USHORT_T>(req->month), &req->day);
    return 0;
}

INT_T TransferPbQueryDay(C2C_TRANS_QUERY_PB_DAY_RESP* resp)
{
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    if (resp == nullptr) {
        return -1;
    }
    // alarm_arr is nulled first, so every early return leaves the response with no list for the
    // caller to free.
    resp->alarm_arr = nullptr;
    if (!DateFits(resp->year, resp->month, resp->day)) {
        return -1;
    }
    if (l.pb_query_by_day == nullptr || l.pb_query_free_ts_arr == nullptr) {
        TransferLinkNotWired("day query");
        return -1;
    }
    SS_QUERY_DAY_TS_ARR_S* list = nullptr;
    // A failed query is not an error to the caller: any list it returned is released, and 0 goes
    // back with no alarm array.
    if (l.pb_query_by_day(resp->channel, static_cast<USHORT_T>(resp->year),
                          static_cast<USHORT_T>(resp->month), static_cast<UCHAR_T>(resp->day), &list) != 0) {
        if (list != nullptr) {
            l.pb_query_free_ts_arr(list);
        }
        return 0;
    }
    if (list == nullptr) {
        return 0;
    }
    const UINT_T count = list->file_count;
    if (count == 0) {
        l.pb_query_free_ts_arr(list);
        return 0;
    }
    PR_RAW_INFO("%s %d count = %d", kCb, __LINE__, count);
    // The module that raised the query releases the copy with free().
    const size_t bytes = sizeof(PLAY_BACK_ALARM_INFO_ARR) + sizeof(PLAY_BACK_ALARM_FRAGMENT) * count;
    // Example: 3 files take the header plus three fragments. The list is copied so the service's
    // own list can be released straight away.
    auto* out = static_cast<PLAY_BACK_ALARM_INFO_ARR*>(std::malloc(bytes));
    if (out == nullptr) {
        PR_RAW_ERR("%s %d malloc failed", kCb, __LINE__);
        l.pb_query_free_ts_arr(list);
        return -1;
    }
    out->file_count = count;
    for (UINT_T i = 0; i < count; ++i) {
        out->file_arr[i].type = list->file_arr[i].type;
        out->file_arr[i].time_sect.start_timestamp = list->file_arr[i].start_timestamp;
        out->file_arr[i].time_sect.end_timestamp = list->file_arr[i].end_timestamp;
    }
    l.pb_query_free_ts_arr(list);
    resp->alarm_arr = out;
    return 0;
}

INT_T TransferPbStart(const C2C_TRANS_CTRL_PB_START* req)
{
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    if (req == nullptr) {
        return -1;
    }
    if (l.pb_start == nullptr || l.pb_seek == nullptr) {
        TransferLinkNotWired("playback");
        return -1;
    }
    // A failed start still returns 0, and the finish call ends that channel on the transfer
    // module's side.
    if (l.pb_start(req->channel, OnPbEvent, OnPbVideo, OnPbAudio) != 0) {
        PR_RAW_ERR("%s %d pb_start failed", kCb, __LINE__);
        EndPlayback(l, req->channel);
        return 0;
    }
    SS_FILE_TIME_TS_S file{0, req->time_sect.start_timestamp, req->time_sect.end_timestamp};
    if (l.pb_seek(req->channel, &file, req->playTime) != 0) {
        PR_RAW_ERR("%s %d pb_seek failed", kCb, __LINE__);
        EndPlayback(l, req->channel);
    }
    return 0;
}

INT_T TransferPbControl(TRANSFER_EVENT_E event, const C2C_TRANS_CTRL_PB_CHANNEL* req)
{
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    if (req == nullptr) {
        return -1;
    }
    // Stop is handled apart because it calls pb_stop instead of setting a status.
    if (event == TRANS_PLAYBACK_STOP) {
        if (l.pb_stop == nullptr) {
            TransferLinkNotWired("playback stop");
            return -1;
        }
        l.pb_stop(req->channel);
        return 0;
    }
    // Pause is the default: TRANS_PLAYBACK_PAUSE and any other event that reaches here set
    // SS_PB_PAUSE.
    SS_PB_STATUS_E status = SS_PB_PAUSE;
    switch (event) {
    case TRANS_PLAYBACK_RESUME:
        status = SS_PB_RESUME;
        break;
    case TRANS_PLAYBACK_MUTE:
        status = SS_PB_MUTE;
        break;
    case TRANS_PLAYBACK_UNMUTE:
        status = SS_PB_UN_MUTE;
        break;
    default:
        break;
    }
    if (l.pb_set_status == nullptr) {
        TransferLinkNotWired("playback status");
        return -1;
    }
    // The return codes of pb_stop and pb_set_status are ignored, so both paths return 0 once the
    // entry exists.
    l.pb_set_status(req->channel, status);
    return 0;
}

INT_T TransferDlStart(const C2C_TRANS_CTRL_DL_START* req)
{
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    if (req == nullptr) {
        return -1;
    }
    if (l.download_pre == nullptr || l.download_set_status == nullptr) {
        TransferLinkNotWired("download");
        return -1;
    }
    SS_FILE_TIME_TS_S sect{0, req->time_sect.start_timestamp, req->time_sect.end_timestamp};
    if (l.download_pre(req->channel, &sect) != 0) {
        return -1; // no such event, or a download already running
    }
    l.download_set_status(req->channel, SS_DL_START);
    return 0;
}

INT_T TransferDlControl(TRANSFER_EVENT_E event, const C2C_TRANS_CTRL_PB_CHANNEL* req)
{
    const TRANSFER_LINK_S l = TransferLinkCurrent();
    if (req == nullptr) {
        return -1;
    }
    if (l.download_set_status == nullptr) {
        TransferLinkNotWired("download status");
        return -1;
    }
    // Events 20-23 are the statuses stop, pause, resume and cancel (2-5).
    const auto status = static_cast<SS_DOWNLOAD_STATUS_E>(SS_DL_STOP + (event - TRANS_DOWNLOAD_STOP));
    // Example: TRANS_DOWNLOAD_PAUSE, one past stop, maps to SS_DL_STOP + 1.
    l.download_set_status(req->channel, status);
    return 0;
}
