#include "device/mqc/mqc_media_app.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/sys/system.h"
#include "base/time/uni_time.h"
#include "device/guard/cmd_guard.h"
#include "device/guard/cmd_guard_seq.h"
#include "device/mqc/mqc_client_slot.h"
#include "device/mqc/mqc_dispatch.h"
#include "device/mqc/mqc_identity.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"
#include "device_core/upgrade_state.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

constexpr USHORT_T kMediaPort = 1883;
// Where the channel's guard keeps its floor.
constexpr const CHAR_T* kMediaRecord = "guard_media";

// The completion record every synchronous send shares. It lives as long as
// the program: a send still waiting for its answer while the channel stops
// never meets a freed record, and the stop waits for it to return.
struct MediaSync {
    std::mutex turn;                 // synchronous sends take turns
    std::mutex mutex;                // guards the fields below
    std::condition_variable changed; // an answer came or a send returned
    bool open = false;               // a started channel takes sends
    UINT_T senders = 0;              // sends between entry and return
    bool answered = false;           // the turn's publish has its answer
    OPERATE_RET result = OPRT_OK;
};

struct MediaMgr {
    MqcClientSlot client;
    CHAR_T send_topic[43];
    CHAR_T sub_topic[43];
    CHAR_T user[GW_ID_LEN + 1];
    CHAR_T passwd[MQC_PASSWD_LEN + 1];
    // Entries below the count are whole: written under the client mutex
    // before the count is raised, read by the client's thread after it.
    std::array<MQC_DATA_HANDLER_S, MQC_MEDIA_HANDLER_MAX> handlers;
    std::atomic<UINT_T> handler_cnt{0};
    MediaSync sync;
    // The link is plain: what it receives meets the command guard.
    CMD_GUARD_S replay;
};

MediaMgr s_media;

VOID_T media_recv(BYTE_T* data, UINT_T len)
{
    const UPGRADE_STATE_T st = upgrade_state();
    if (st == UPGRADE_DOWNLOADING || st == UPGRADE_SUB_ORDERED) {
        PR_NOTICE("gateway at upgrade status. %d", st);
        return;
    }
    (void)mqc_decode_payload(data, len, mqc_media_handle_text);
}

VOID_T media_connected(VOID_T)
{
    PR_NOTICE("mqtt-media connected success");
}

VOID_T media_disconnected(VOID_T)
{
    PR_NOTICE("mqtt-media is disconnected");
}

VOID_T media_denied(BYTE_T deny_times)
{
    PR_ERR("mqtt-media connect is denyed. %d", deny_times);
}

INT_T media_permit(VOID_T)
{
    const BYTE_T nw = get_gw_nw_status();
    if (nw == GNS_UNVALID) {
        PR_NOTICE("cannot connect mqtt-media. get_gw_nw_status:%d", nw);
        return -1;
    }
    const BYTE_T stat = get_gw_wsm_stat();
    if (stat < 2) {
        PR_NOTICE("cannot connect mqtt-media. gw_wsm.stat:%d", stat);
        return -1;
    }
    return 1;
}

VOID_T media_update_auth(VOID_T)
{
    const MqcClientHold client(s_media.client);
    if (client.get() != nullptr) {
        mqtt_update_auth(client.get(), get_gw_cntl()->gw_if.id, nullptr);
    }
}

VOID_T media_sync_done(OPERATE_RET op_ret, VOID_T* prv_data)
{
    auto* sync = static_cast<MediaSync*>(prv_data);
    std::lock_guard<std::mutex> lock(sync->mutex);
    sync->result = op_ret;
    sync->answered = true;
    sync->changed.notify_all();
}

// The guard of the main channel's plain link, and the device's own range of
// "s", for every document: no handler here runs on an unguarded text.
BOOL_T media_accept(UINT_T protocol, TIME_T t, const CHAR_T* text, const cJSON* root)
{
    (void)t;
    if (cmd_guard_seq_is_own(root)) {
        PR_ERR("media command refused: protocol %u numbered \"s\" in the device's own range", protocol);
        return FALSE;
    }
    const BOOL_T synced = uni_time_check_time_sync() == OPRT_OK ? TRUE : FALSE;
    return cmd_guard_take(&s_media.replay, text, uni_time_get_posix(), synced);
}

VOID_T set_open(bool open)
{
    std::lock_guard<std::mutex> lock(s_media.sync.mutex);
    s_media.sync.open = open;
}

} // namespace

OPERATE_RET mqc_media_init(VOID_T)
{
    if (MqcClientHold(s_media.client).get() != nullptr) {
        return OPRT_OK;
    }
    GW_CNTL_S* gw = get_gw_cntl();
    const BYTE_T stat = get_gw_wsm_stat();
    if (stat < 2) {
        PR_ERR("mqtt media start fail, dev not actived. %d", stat);
        return OPRT_COM_ERROR;
    }
    if (gw->gw_actv.mq_meida_url[0] == '\0') {
        PR_ERR("media mqtt url is empty, init fail.");
        return OPRT_COM_ERROR;
    }
    const CHAR_T* url = gw->gw_actv.mq_meida_url;
    PR_NOTICE("MQTT Media URL:%s Port:%d", url, kMediaPort);
    // The rules of the unsigned form hold under either form of the codec.
    cmd_guard_init(&s_media.replay, kMediaRecord, FALSE);
    std::snprintf(s_media.sub_topic, sizeof s_media.sub_topic, "%s%s", MQC_MEDIA_TOPIC_IN, gw->gw_if.id);
    std::snprintf(s_media.user, sizeof s_media.user, "%s", gw->gw_if.id);
    mqc_make_passwd(gw->gw_actv.key, s_media.passwd);
    const MQ_CLIENT_IF_S mq_if{s_media.sub_topic, s_media.user, s_media.user, s_media.passwd};
    const CHAR_T* hosts[1] = {url};
    MQ_HANDLE hand = nullptr;
    OPERATE_RET ret = create_mqtt_hand(hosts, 1, kMediaPort, FALSE, &mq_if, 0, media_recv, &hand);
    if (ret != OPRT_OK) {
        PR_ERR("create_mqtt_hand error:%d", ret);
        return ret;
    }
    std::snprintf(s_media.send_topic, sizeof s_media.send_topic, "%s%s", MQC_MEDIA_TOPIC_OUT, gw->gw_if.id);
    mqtt_register_cb(hand, media_connected, media_disconnected, media_denied, media_permit,
                     media_update_auth);
    mqc_slot_put(&s_media.client, hand);
    ret = mqtt_client_start(hand, "mq_medial_task");
    if (ret != OPRT_OK) {
        PR_ERR("start mqtt-media client fails %d", ret);
        release_mqtt_hand(mqc_slot_take(&s_media.client));
        std::lock_guard<std::mutex> lock(s_media.client.mutex);
        s_media.handler_cnt.store(0, std::memory_order_release);
        return ret;
    }
    set_open(true);
    PR_DEBUG("mqtt-media send topic:%s", s_media.send_topic);
    return OPRT_OK;
}

VOID_T mqc_media_uninit(VOID_T)
{
    // Out of reach before it is given up: a call on another thread either
    // holds it to the end of its call or finds no client.
    set_open(false);
    MQ_HANDLE hand = mqc_slot_take(&s_media.client);
    if (hand != nullptr) {
        mqtt_client_quit(hand);
    }
    // A synchronous send still waiting has its answer once the client is
    // gone (its publish is completed with the time-out); the record stays
    // in use until it returns.
    {
        std::unique_lock<std::mutex> lock(s_media.sync.mutex);
        s_media.sync.changed.wait(lock, [] { return s_media.sync.senders == 0; });
    }
    s_media.send_topic[0] = '\0';
    s_media.sub_topic[0] = '\0';
    s_media.user[0] = '\0';
    s_media.passwd[0] = '\0';
    std::lock_guard<std::mutex> lock(s_media.client.mutex);
    s_media.handler_cnt.store(0, std::memory_order_release);
}

BOOL_T get_mqc_media_conn_stat(VOID_T)
{
    const MqcClientHold client(s_media.client);
    return client.get() != nullptr && get_mqtt_conn_stat(client.get());
}

OPERATE_RET mqc_media_register_cb(UINT_T mq_pro, mqc_protocol_handler_cb handler)
{
    std::lock_guard<std::mutex> lock(s_media.client.mutex);
    const UINT_T cnt = s_media.handler_cnt.load(std::memory_order_relaxed);
    if (cnt >= MQC_MEDIA_HANDLER_MAX) {
        PR_ERR("cannot register cbs. reach max %d", MQC_MEDIA_HANDLER_MAX);
        return OPRT_INVALID_PARM;
    }
    s_media.handlers[cnt] = MQC_DATA_HANDLER_S{mq_pro, handler};
    s_media.handler_cnt.store(cnt + 1, std::memory_order_release);
    return OPRT_OK;
}

OPERATE_RET mqc_media_pub_async(const FLOW_BODY_ST* dt_body, UINT_T to_lmt, MQ_PUB_ASYNC_IFM_CB cb,
                                VOID_T* prv_data)
{
    const MqcClientHold client(s_media.client);
    if (client.get() == nullptr || !get_mqtt_conn_stat(client.get())) {
        PR_ERR("mqc media is offline");
        return OPRT_MQC_OFFLINE;
    }
    if (dt_body == nullptr) {
        return OPRT_INVALID_PARM;
    }
    PR_DEBUG("topic:%s dt_body->id:%d dt_body->posix:%d dt_body->step:%d dt_body->offset:%d dt_body->len:%d",
             s_media.send_topic, dt_body->id, dt_body->posix, dt_body->step, dt_body->offset, dt_body->len);
    if (dt_body->len > FLOW_DATA_MAX) {
        PR_ERR("flow data too long: %d", dt_body->len);
        return OPRT_INVALID_PARM;
    }
    const UINT_T room = flow_record_room(dt_body->len);
    auto* rec = static_cast<BYTE_T*>(Malloc(room));
    if (rec == nullptr) {
        PR_ERR("malloc fails. %d", room);
        return OPRT_MALLOC_FAILED;
    }
    BYTE_T key[16] = {};
    std::memcpy(key, get_gw_cntl()->gw_actv.local_key, strnlen(get_gw_cntl()->gw_actv.local_key, sizeof key));
    UINT_T rec_len = 0;
    OPERATE_RET ret = flow_record_build(dt_body, key, rec, room, &rec_len);
    if (ret != OPRT_OK) {
        PR_ERR("pack data fails. %d", ret);
        Free(rec);
        return OPRT_MALLOC_FAILED;
    }
    ret = mqtt_publish_async(client.get(), s_media.send_topic, 1, rec, rec_len, to_lmt, cb, prv_data);
    Free(rec);
    return ret;
}

OPERATE_RET mqc_media_pub_sync(const FLOW_BODY_ST* dt_body, UINT_T timeout)
{
    MediaSync& sync = s_media.sync;
    {
        std::lock_guard<std::mutex> lock(sync.mutex);
        if (!sync.open) {
            return OPRT_MQC_OFFLINE;
        }
        ++sync.senders;
    }
    OPERATE_RET ret = OPRT_OK;
    {
        std::lock_guard<std::mutex> turn(sync.turn);
        {
            std::lock_guard<std::mutex> lock(sync.mutex);
            sync.answered = false;
        }
        // OK means exactly one answer through media_sync_done, an error none.
        ret = mqc_media_pub_async(dt_body, timeout, media_sync_done, &sync);
        if (ret == OPRT_OK) {
            std::unique_lock<std::mutex> lock(sync.mutex);
            sync.changed.wait(lock, [&] { return sync.answered; });
            ret = sync.result;
        } else {
            PR_ERR("mqc_media_pub_async err:%d", ret);
        }
    }
    std::lock_guard<std::mutex> lock(sync.mutex);
    --sync.senders;
    sync.changed.notify_all();
    return ret;
}

VOID_T mqc_media_handle_text(const CHAR_T* text)
{
    mqc_dispatch_text(text, s_media.handlers.data(), s_media.handler_cnt.load(std::memory_order_acquire),
                      nullptr, media_accept);
}
