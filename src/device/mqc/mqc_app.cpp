#include "device/mqc/mqc_app_internal.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "base/sys/system.h"
#include "base/time/uni_time.h"
#include "cloud/api/cloud_api_text.h"
#include "device/guard/cmd_guard_seq.h"
#include "device/ipc/ipc_mqt_process.h"
#include "device/mqc/mqc_dispatch.h"
#include "device/mqc/mqc_identity.h"
#include "device_core/codec_version.h"
#include "device_core/gw_cntl.h"
#include "device_core/payload_codec.h"
#include "device_core/upgrade_state.h"
#include "device_core/ws_db.h"
#include "platform/settings.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr USHORT_T kPlainPort = 1883;
constexpr USHORT_T kTlsPort = 8883;

MQC_APP_MGR_S s_mqc;
// The client's identity texts live as long as the client.
CHAR_T s_sub_topic[64];
CHAR_T s_av_topic[64];
CHAR_T s_user[GW_ID_LEN + 1];
CHAR_T s_passwd[MQC_PASSWD_LEN + 1];

VOID_T mqc_app_recv(BYTE_T* data, UINT_T len)
{
    if (!mqc_decode_payload(data, len, mqc_app_handle_text)) {
        ++s_mqc.refused.undecoded;
    }
}

VOID_T send_ack(const CHAR_T* ack_id)
{
    const std::string ack = "{\"ackId\":\"" + cloud_json_esc(ack_id) + "\"}";
    mqc_send_p2p_mqtt_msg(26, ack.c_str());
}

// While the upgrade holds the link, what the cloud sends is dropped; a
// command is first met by the guard, so that the same bytes sent again once
// the link is free are a repeat.
BOOL_T link_held()
{
    if (upgrade_state() != UPGRADE_DOWNLOADING) {
        return FALSE;
    }
    PR_NOTICE("gateway at upgrade status");
    ++s_mqc.refused.upgrade_hold;
    return TRUE;
}

// Protocols the device publishes and never takes (reports, answers, events):
// received, it is the device's own document sent back.
constexpr UINT_T kOwnOnly[] = {4, 16, 23, 26, 43, 45};

// The device's own words, told with no memory of what it sent: a protocol it
// only publishes, or an "s" in the range of its own publishes (protocols 302,
// 308 and 55 flow both ways).
BOOL_T own_words(UINT_T protocol, const cJSON* root)
{
    for (const UINT_T own : kOwnOnly) {
        if (protocol == own) {
            PR_ERR("command refused: protocol %u is one the device only sends", protocol);
            ++s_mqc.refused.device_only;
            return TRUE;
        }
    }
    if (cmd_guard_seq_is_own(root)) {
        PR_ERR("command refused: protocol %u numbered \"s\" in the device's own range", protocol);
        ++s_mqc.refused.own_seq;
        return TRUE;
    }
    return FALSE;
}

BOOL_T accept_command(UINT_T protocol, TIME_T t, const CHAR_T* text, const cJSON* root)
{
    (void)t;
    if (own_words(protocol, root)) {
        return FALSE;
    }
    if (!s_mqc.enable_time_check) {
        return link_held() ? FALSE : TRUE;
    }
    const TIME_T now = uni_time_get_posix();
    const BOOL_T synced = uni_time_check_time_sync() == OPRT_OK ? TRUE : FALSE;
    // Signalling meets the floor and the repeat memory as commands do. A
    // refused offer gets no reply: a "disconnect" would name a session id
    // the sender chose, perhaps a live one of the phone's.
    if (!cmd_guard_take(&s_mqc.replay, text, now, synced)) {
        ++s_mqc.refused.guard;
        return FALSE;
    }
    return link_held() ? FALSE : TRUE;
}

VOID_T give_up_client()
{
    MQ_HANDLE hand = mqc_slot_take(&s_mqc.client);
    if (hand != nullptr) {
        release_mqtt_hand(hand);
    }
}

VOID_T release_all()
{
    give_up_client();
    s_mqc.send_topic[0] = '\0';
    s_mqc.enable_time_check = FALSE;
    std::lock_guard<std::mutex> lock(s_mqc.client.mutex);
    s_mqc.mqc_handler_cnt.store(0, std::memory_order_release);
}

// Without TLS a listener has every frame: commands go through the guard,
// whose floor outlives a restart. The codec version is chosen here, the one
// place, with the URLs final: stored, and a change of a version the cloud
// knew goes to it with the versions (the first one went with the activation).
VOID_T guard_link(GW_CNTL_S* gw, BOOL_T tls)
{
    const bool announced = gw->gw_if.prtl_ver[0] != '\0';
    if (codec_version_main_refresh(&gw->gw_if, &gw->gw_actv)) {
        PR_NOTICE("main channel codec version now %s", gw->gw_if.prtl_ver);
        gw->gw_if.sync = announced ? TRUE : gw->gw_if.sync;
        if (wd_gw_desc_if_write(&gw->gw_if) != OPRT_OK) {
            PR_ERR("wd_gw_desc_if_write error");
        }
    }
    s_mqc.enable_time_check = tls ? FALSE : TRUE;
    const BOOL_T signed_frames = codec_version_of(CODEC_LINK_MQTT_PLAIN, gw->gw_if.prtl_ver).signs;
    cmd_guard_init(&s_mqc.replay, CMD_GUARD_RECORD_MQTT, signed_frames);
    if (tls) {
        PR_NOTICE("TLS in not disable. disable mqtt time check");
    } else if (!signed_frames) {
        ++s_mqc.unsigned_links;
        PR_WARN("MQTT main channel without TLS in the unsigned codec form %s (setting %s): a listener can "
                "replay, reflect and splice commands; see docs/security.md",
                gw->gw_if.prtl_ver, CODEC_MQTT_SETTING);
    }
    // A value meant to choose the form that chose nothing is said, once a
    // link, whichever link it is.
    const std::string asked = plat_setting(CODEC_MQTT_SETTING, "");
    if (asked.empty() || asked == gw->gw_if.prtl_ver) {
        return;
    }
    if (codec_version_of(CODEC_LINK_MQTT_PLAIN, asked.c_str()).ver == nullptr) {
        PR_WARN("%s %s unknown: %s is used", CODEC_MQTT_SETTING, log_esc(asked.c_str()).s,
                gw->gw_if.prtl_ver);
    } else {
        PR_WARN("%s %s is not taken over TLS: %s is used", CODEC_MQTT_SETTING, log_esc(asked.c_str()).s,
                gw->gw_if.prtl_ver);
    }
}

} // namespace

MQC_APP_MGR_S* mqc_mgr(VOID_T)
{
    return &s_mqc;
}

VOID_T mqc_app_get_refusals(MQC_REFUSALS_S* out)
{
    out->undecoded = s_mqc.refused.undecoded.load();
    out->device_only = s_mqc.refused.device_only.load();
    out->own_seq = s_mqc.refused.own_seq.load();
    out->guard = s_mqc.refused.guard.load();
    out->upgrade_hold = s_mqc.refused.upgrade_hold.load();
}

VOID_T mqc_get_mqtt_refusals(MQ_REFUSALS_S* out)
{
    const MqcClient client;
    mqtt_get_refusals(client.get(), out);
}

UINT_T mqc_app_get_unsigned_links(VOID_T)
{
    return s_mqc.unsigned_links.load();
}

OPERATE_RET mqc_app_init(VOID_T)
{
    const std::lock_guard<std::mutex> life(s_mqc.life);
    GW_CNTL_S* gw = get_gw_cntl();
    const BYTE_T stat = get_gw_wsm_stat();
    if (stat < 2) {
        PR_ERR("mqtt start fail, dev not actived. %d", stat);
        return OPRT_COM_ERROR;
    }
    if (MqcClient().get() != nullptr) {
        PR_NOTICE("mqc app is already inited");
        return OPRT_OK;
    }
    const GW_ACTV_IF_S& ai = gw->gw_actv;
    const CHAR_T* url = nullptr;
    BOOL_T tls = FALSE;
    if (ai.mq_proto_url[0] != '\0') {
        tls = ai.mq_tls_url[0] != '\0';
        url = tls ? ai.mq_tls_url : ai.mq_proto_url;
    } else if (ai.mq_tls_url[0] != '\0') {
        tls = TRUE;
        url = ai.mq_tls_url;
    } else {
        PR_ERR("mqtt url is null");
        return OPRT_COM_ERROR;
    }
    const USHORT_T port = tls ? kTlsPort : kPlainPort;
    PR_NOTICE("MQTT Protocol URL:%s Port:%d", url, port);

    std::snprintf(s_sub_topic, sizeof s_sub_topic, "%s%s", MQC_TOPIC_IN, gw->gw_if.id);
    guard_link(gw, tls);
    std::snprintf(s_user, sizeof s_user, "%s", gw->gw_if.id);
    mqc_make_passwd(ai.key, s_passwd);

    const MQ_CLIENT_IF_S mq_if{s_sub_topic, s_user, s_user, s_passwd};
    const CHAR_T* hosts[1] = {url};
    MQ_HANDLE hand = nullptr;
    OPERATE_RET ret = create_mqtt_hand(hosts, 1, port, tls, &mq_if, 0, mqc_app_recv, &hand);
    if (ret != OPRT_OK) {
        PR_ERR("create_mqtt_hand error:%d", ret);
        return ret;
    }
    mqc_slot_put(&s_mqc.client, hand);
    {
        // Set up through a hold: an uninit on another thread meanwhile waits
        // for it rather than freeing the client under this set-up.
        const MqcClientHold held(s_mqc.client);
        hand = held.get();
        if (hand == nullptr) {
            PR_ERR("mqtt client given up while it was set up");
            return OPRT_COM_ERROR;
        }
        mqtt_register_cb(hand, mqc_app_on_connected, mqc_app_on_disconnected, mqc_app_on_deny, mqc_app_permit,
                         mqc_app_update_auth);
        std::snprintf(s_av_topic, sizeof s_av_topic, "%s%s", MQC_TOPIC_AV, gw->gw_if.id);
        ret = mqtt_add_topic_without_subcribe(hand, s_av_topic);
        if (ret == OPRT_OK) {
            std::snprintf(s_mqc.send_topic, sizeof s_mqc.send_topic, "%s%s", MQC_TOPIC_OUT, gw->gw_if.id);
            PR_DEBUG("mqtt send topic:%s", s_mqc.send_topic);
        }
        if (ret == OPRT_OK) {
            iot_register_extra_mqt_cb();
            mqc_app_register_own_handlers();
            ret = mqtt_client_start(hand, "mq_cntl_task");
        }
    }
    if (ret != OPRT_OK) {
        release_all();
    }
    return ret;
}

VOID_T mqc_app_uninit(VOID_T)
{
    const std::lock_guard<std::mutex> life(s_mqc.life);
    release_all();
}

OPERATE_RET mqc_app_register_cb(UINT_T mq_pro, mqc_protocol_handler_cb handler)
{
    std::lock_guard<std::mutex> lock(s_mqc.client.mutex);
    const UINT_T cnt = s_mqc.mqc_handler_cnt.load(std::memory_order_relaxed);
    if (cnt >= MQC_HANDLER_MAX) {
        PR_ERR("cannot register cbs. reach max %d", MQC_HANDLER_MAX);
        return OPRT_INVALID_PARM;
    }
    s_mqc.mqc_hand_arr[cnt] = MQC_DATA_HANDLER_S{mq_pro, handler};
    s_mqc.mqc_handler_cnt.store(cnt + 1, std::memory_order_release);
    PR_DEBUG("mq_pro:%d mqc_handler_cnt:%d", mq_pro, cnt + 1);
    return OPRT_OK;
}

INT_T get_mqc_conn_stat(VOID_T)
{
    const MqcClient client;
    return client.get() != nullptr && get_mqtt_conn_stat(client.get()) ? 1 : 0;
}

BOOL_T mqc_app_on_task_thread(VOID_T)
{
    const MqcClient client;
    return client.get() != nullptr ? mqtt_on_task_thread(client.get()) : FALSE;
}

OPERATE_RET ravu_mqtt_keep_alive(VOID_T)
{
    const MqcClient client;
    if (client.get() == nullptr) {
        return OPRT_COM_ERROR;
    }
    return mqtt_keep_alive(client.get());
}

VOID_T mqc_app_fill_hooks(GW_CNTL_HOOKS_S* hooks)
{
    hooks->get_mqc_conn_stat = get_mqc_conn_stat;
}

VOID_T mqc_app_handle_text(const CHAR_T* text)
{
    mqc_dispatch_text(text, s_mqc.mqc_hand_arr, s_mqc.mqc_handler_cnt.load(std::memory_order_acquire),
                      send_ack, accept_command);
}
