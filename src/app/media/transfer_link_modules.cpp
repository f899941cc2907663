// Kept apart from the record itself: only a program that links the transfer
// module and the SD-card service takes this in.
#include "app/media/transfer_link.h"
#include "rtc/transfer/media/playback.h"

const TRANSFER_LINK_S* TransferLinkOfModules(VOID_T)
{
    static const TRANSFER_LINK_S modules = {
        ravu_ipc_tranfser_init,
        ravu_ipc_get_client_conn_info,
        ravu_ipc_free_client_conn_info,
        ravu_ipc_playback_send_video_frame,
        ravu_ipc_playback_send_audio_frame,
        ravu_ipc_playback_send_finish,
        ravu_ipc_pb_query_by_month,
        ravu_ipc_pb_query_by_day,
        ravu_ipc_pb_query_free_ts_arr,
        ravu_ipc_ss_pb_start,
        ravu_ipc_ss_pb_seek,
        ravu_ipc_ss_pb_set_status,
        ravu_ipc_ss_pb_stop,
        ravu_ipc_ss_donwload_pre,
        ravu_ipc_ss_download_set_status,
    };
    return &modules;
}
