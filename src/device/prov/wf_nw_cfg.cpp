// The sniffer's control: initialisation, channel hopping, the four dispatch
// callbacks, the lock and the time-out. One mutex, made once by
// wf_nw_cfg_start, guards the state against the capture thread, the hop
// timer ("sys_timer") and the re-initialisation ("cmmod").
#include "device/prov/wf_nw_cfg.h"

#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/net/wifi_intf.h"
#include "base/queue/cmmod.h"
#include "base/sys/sync_prims.h"
#include "base/timer/sys_timer.h"
#include "device/prov/ak_bc.h"
#include "device/prov/ez_mc.h"
#include "device/prov/tlk_bc.h"

#include <array>
#include <cstring>

namespace
{
// Records the channel seen in a beacon for a BSSID absent from the scan. The list is singly linked
// with the newest first, and free_scan_and_beacons frees it.
struct BEACON_IF_S {
    BEACON_IF_S* next;
    BYTE_T bssid[6];
    BYTE_T channel;
};

// Decides which broadcast receivers get frames: both until a lock says which one found the sender.
enum BC_CFG_SELECT_T : BYTE_T { BC_SELECT_BOTH = 0, BC_SELECT_TLK = 1, BC_SELECT_AK = 2 };

struct WF_NW_CFG_S {
    BYTE_T running = 0;
    BYTE_T stopping = 0;
    BYTE_T chan_index = 0;
    // The hop list; hop_list_add stores at most 14 channels, each only once.
    std::array<BYTE_T, 15> chan_buf{};
    BYTE_T cb_num = 0;
    BYTE_T lock_chan = 0;
    BYTE_T select = BC_SELECT_BOTH;
    // Points into src_mac once a lock has named the sender; null lets frames from any sender pass.
    const BYTE_T* src = nullptr;
    BYTE_T src_mac[6] = {};
    // For each direction: whether a sequence number has been seen, and the last one accepted.
    std::array<BYTE_T, 2> first_seq{};
    std::array<USHORT_T, 2> last_seq_num{};
    TIMER_ID cc_t = 0;
    // Set only once sys_add_timer has succeeded; cc_t is stopped or deleted only when it is set.
    BYTE_T has_timer = 0;
    TM_MSG_S* wnct_tm = nullptr;
    NW_CFG_FIN_CALLBACK cb = nullptr;
    AP_IF_S* ap_ary = nullptr;
    UINT_T ap_num = 0;
    BEACON_IF_S* beacon_head = nullptr;
    // Created by wf_nw_cfg_start and released by wf_nw_cfg_stop; null means not started.
    MUTEX_HANDLE mutex = nullptr;
};

WF_NW_CFG_S s_cfg;
WF_SNIFF_CBS_S s_cbs{};
// The dwell per channel while hopping and the inactivity time-out before a full re-initialisation;
// each takes effect when its timer is next started.
UINT_T s_dwell_ms = 400;
UINT_T s_timeout_ms = 30000;

// Holds the mutex for its scope; copying is deleted so the unlock runs exactly once.
struct Guard {
    explicit Guard(MUTEX_HANDLE m) : m_(m) { MutexLock(m_); }
    ~Guard() { MutexUnLock(m_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    MUTEX_HANDLE m_;
};

BOOL_T valid_channel(BYTE_T c)
{
    return c >= 1 && c <= 14;
}

BOOL_T zero_mac(const BYTE_T* m)
{
    static const BYTE_T z[6] = {};
    return std::memcmp(m, z, 6) == 0;
}

VOID_T hop_list_add(BYTE_T chan)
{
    for (BYTE_T i = 0; i < s_cfg.cb_num; ++i) {
        if (s_cfg.chan_buf[i] == chan) {
            return;
        }
    }
    if (s_cfg.cb_num < 14) {
        s_cfg.chan_buf[s_cfg.cb_num++] = chan;
    }
}

VOID_T free_scan_and_beacons()
{
    if (s_cfg.ap_ary != nullptr) {
        wf_release_ap(s_cfg.ap_ary);
        s_cfg.ap_ary = nullptr;
    }
    s_cfg.ap_num = 0;
    while (s_cfg.beacon_head != nullptr) {
        BEACON_IF_S* n = s_cfg.beacon_head->next;
        Free(s_cfg.beacon_head);
        s_cfg.beacon_head = n;
    }
}

// Stops and then starts the timer so the time-out counts from now, putting off re-initialisation
// while progress continues.
VOID_T restart_timeout()
{
    cmmod_stop_tm_msg(s_cfg.wnct_tm);
    cmmod_start_tm_msg(s_cfg.wnct_tm, s_timeout_ms, TIMER_ONCE);
}

// The known channel of a BSSID (scan result first, then the beacons), else 0.
BYTE_T known_channel(const BYTE_T* bssid)
{
    for (UINT_T i = 0; i < s_cfg.ap_num; ++i) {
        if (std::memcmp(s_cfg.ap_ary[i].bssid, bssid, 6) == 0) {
            return s_cfg.ap_ary[i].channel;
        }
    }
    for (const BEACON_IF_S* b = s_cfg.beacon_head; b != nullptr; b = b->next) {
        if (std::memcmp(b->bssid, bssid, 6) == 0) {
            return b->channel;
        }
    }
    return 0;
}

// Reached from a receiver inside a dispatch callback, which holds the mutex.
VOID_T lock_chan_cb(INT_T type, const BYTE_T* src, const BYTE_T* bssid, BYTE_T channel)
{
    // Stops hopping and fixes the radio on the sender's channel. A channel known for the BSSID
    // overrides the reported one, e.g. reported 6 with the BSSID scanned on 11 locks 11.
    if (channel == 0) {
        PR_ERR("channel error");
        return;
    }
    PR_NOTICE("lock channel cb %d channel:%d", type, channel);
    if (s_cfg.has_timer) {
        sys_stop_timer(s_cfg.cc_t);
    }
    s_cfg.lock_chan = channel;
    if (bssid != nullptr) {
        PR_DEBUG("lock BSSID  %02X-%02X-%02X-%02X-%02X-%02X", bssid[0], bssid[1], bssid[2], bssid[3],
                 bssid[4], bssid[5]);
        const BYTE_T own = known_channel(bssid);
        if (valid_channel(own) && own != channel) {
            PR_DEBUG("BSSID In Param Reset channel:%d", own);
            s_cfg.lock_chan = own;
        }
        PR_DEBUG("current channel:%d", s_cfg.lock_chan);
    }
    const OPERATE_RET ret = wf_set_cur_channel(s_cfg.lock_chan);
    if (ret != OPRT_OK) {
        PR_ERR("wf_set_cur_channel error");
        return;
    }
    // Other types leave select unchanged, so both broadcast receivers keep getting frames.
    if (type == NW_CFG_TYPE_BC_LEN) {
        s_cfg.select = BC_SELECT_TLK;
    } else if (type == NW_CFG_TYPE_AIRKISS) {
        s_cfg.select = BC_SELECT_AK;
    }
    // From here on, from_other_sender drops frames from any other source MAC.
    if (src != nullptr) {
        std::memcpy(s_cfg.src_mac, src, 6);
        s_cfg.src = s_cfg.src_mac;
    }
    restart_timeout();
}

VOID_T finish_cb(INT_T type, WL_CFG_COM_IF_S* wl_if)
{
    if (s_cfg.cb != nullptr) {
        s_cfg.cb(type, wl_if);
    }
}

// The channel a frame counts for; FALSE drops the frame.
BOOL_T frame_channel(BYTE_T* chan, BOOL_T log_err)
{
    if (s_cfg.lock_chan != 0) {
        *chan = s_cfg.lock_chan;
        return TRUE;
    }
    const OPERATE_RET ret = wf_get_cur_channel(chan);
    if (ret != OPRT_OK && log_err) {
        PR_ERR("wf_get_cur_channel err:%d", ret);
    }
    return ret == OPRT_OK;
}

BOOL_T from_other_sender(const BYTE_T* src)
{
    // True only after a lock has recorded a sender, and only for frames from a different MAC.
    return s_cfg.lock_chan != 0 && s_cfg.src != nullptr && std::memcmp(src, s_cfg.src, 6) != 0;
}

VOID_T bc_dispatch(const BYTE_T*, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len, BYTE_T from,
                   USHORT_T seq)
{
    Guard g(s_cfg.mutex);
    BYTE_T chan = 0;
    if (!s_cfg.running || from_other_sender(src) || !frame_channel(&chan, TRUE)) {
        return;
    }
    if (s_cfg.first_seq[from]) {
        // Sequence numbers are 12 bits, and the forward distance modulo 4096 must be 1..2048: last
        // 4095 with seq 2 gives 3 and passes, while an equal seq gives 0 and is dropped.
        const USHORT_T d = static_cast<USHORT_T>((seq - s_cfg.last_seq_num[from]) & 0x0FFF);
        if (d < 1 || d > 2048) {
            return; // a retransmission or a stale frame
        }
    }
    // The first frame in each direction passes unchecked.
    s_cfg.first_seq[from] = 1;
    s_cfg.last_seq_num[from] = seq;
    OPERATE_RET ret = -1;
    // With both receivers, each frame goes to both, but only the AirKiss result decides whether
    // the time-out restarts.
    if (s_cfg.select == BC_SELECT_BOTH) {
        tlk_bc_parse(src, bssid, len, chan, from);
        ret = ak_bc_parse(src, bssid, len, chan, from);
    } else if (s_cfg.select == BC_SELECT_TLK) {
        ret = tlk_bc_parse(src, bssid, len, chan, from);
    } else {
        ret = ak_bc_parse(src, bssid, len, chan, from);
    }
    if (ret == NW_CFG_PROGRESS && s_cfg.running) {
        restart_timeout();
    }
}

VOID_T mc_dispatch(const BYTE_T* dst, const BYTE_T* src, const BYTE_T* bssid, USHORT_T len)
{
    Guard g(s_cfg.mutex);
    BYTE_T chan = 0;
    if (!s_cfg.running || from_other_sender(src) || !frame_channel(&chan, FALSE)) {
        return;
    }
    ez_mc_parse(dst, src, bssid, len, chan);
}

VOID_T mimo_dispatch(const MIMO_IF_S* m)
{
    Guard g(s_cfg.mutex);
    if (!s_cfg.running) {
        return;
    }
    BYTE_T chan = 0;
    if (s_cfg.lock_chan != 0) {
        // While locked, frames the radio reports on another channel are dropped.
        if (m->channel != s_cfg.lock_chan) {
            PR_DEBUG("Channel is not match %d %d!!!", m->channel, s_cfg.lock_chan);
            return;
        }
        chan = s_cfg.lock_chan;
    } else if (!frame_channel(&chan, TRUE)) {
        return;
    }
    OPERATE_RET ret = -1;
    if (s_cfg.select == BC_SELECT_BOTH) {
        mimo_tlk_bc_parse(m->rssi, m->type, m->mcs, m->len, chan);
        ret = mimo_ak_bc_parse(m->rssi, m->type, m->mcs, m->len, chan);
    } else if (s_cfg.select == BC_SELECT_TLK) {
        ret = mimo_tlk_bc_parse(m->rssi, m->type, m->mcs, m->len, chan);
    } else {
        ret = mimo_ak_bc_parse(m->rssi, m->type, m->mcs, m->len, chan);
    }
    if (ret == NW_CFG_PROGRESS && s_cfg.running) {
        restart_timeout();
    }
}

VOID_T beacon_dispatch(const BYTE_T*, BYTE_T, const BYTE_T* bssid, BYTE_T channel)
{
    // Acts only while hopping: it refreshes the channel of a known BSSID, or records a new
    // non-zero BSSID and adds its channel to the hop list.
    Guard g(s_cfg.mutex);
    if (!s_cfg.running || s_cfg.lock_chan != 0) {
        return;
    }
    if (bssid == nullptr) {
        PR_DEBUG("bssid is NULL...");
        return;
    }
    if (!valid_channel(channel)) {
        PR_DEBUG("channel is error... %d", channel);
        return;
    }
    for (UINT_T i = 0; i < s_cfg.ap_num; ++i) {
        if (std::memcmp(s_cfg.ap_ary[i].bssid, bssid, 6) == 0) {
            s_cfg.ap_ary[i].channel = channel;
            return;
        }
    }
    for (BEACON_IF_S* b = s_cfg.beacon_head; b != nullptr; b = b->next) {
        if (std::memcmp(b->bssid, bssid, 6) == 0) {
            b->channel = channel;
            return;
        }
    }
    if (zero_mac(bssid)) {
        return;
    }
    auto* b = static_cast<BEACON_IF_S*>(Malloc(sizeof(BEACON_IF_S)));
    if (b == nullptr) {
        PR_ERR("malloc failed!");
        return;
    }
    std::memcpy(b->bssid, bssid, 6);
    b->channel = channel;
    b->next = s_cfg.beacon_head;
    s_cfg.beacon_head = b;
    hop_list_add(channel);
}

VOID_T hop_timer_cb(TIMER_ID, void*)
{
    Guard g(s_cfg.mutex);
    if (!s_cfg.running || s_cfg.lock_chan != 0 || s_cfg.cb_num == 0) {
        return;
    }
    // Wraps round the hop list. Init tuned the radio to chan_buf[0], so the first tick moves to
    // index 1.
    if (++s_cfg.chan_index >= s_cfg.cb_num) {
        s_cfg.chan_index = 0;
    }
    const BYTE_T chan = s_cfg.chan_buf[s_cfg.chan_index];
    const OPERATE_RET ret = wf_set_cur_channel(chan);
    if (ret != OPRT_OK) {
        PR_ERR("wf_set_cur_channel[%d] err:%d", chan, ret);
        return;
    }
    PR_DEBUG("Set New Channel %d", chan);
}

// The steps of an initialisation. Radio calls run outside the mutex (a scan
// may stop and restart the capture thread, which waits on it); the state is
// swapped under it.
OPERATE_RET nw_cfg_init()
{
    wf_station_disconnect();
    OPERATE_RET ret = wf_wk_mode_set(WWM_STATION);
    if (ret != OPRT_OK) {
        return ret;
    }
    AP_IF_S* ap = nullptr;
    UINT_T num = 0;
    // After a failed scan the code continues with no scan list, and the hop list falls back to
    // channels 1..14.
    if (wf_all_ap_scan(&ap, &num) != OPRT_OK) {
        ap = nullptr;
        num = 0;
    }
    {
        Guard g(s_cfg.mutex);
        // If stopping was set while the scan ran, the scan list is released and nothing is
        // installed.
        if (s_cfg.stopping) {
            if (ap != nullptr) {
                wf_release_ap(ap);
            }
            return OPRT_COM_ERROR;
        }
        // The timers stop before the state is swapped, so neither acts on half-reset fields.
        if (s_cfg.has_timer) {
            sys_stop_timer(s_cfg.cc_t);
        }
        cmmod_stop_tm_msg(s_cfg.wnct_tm);
        free_scan_and_beacons();
        s_cfg.chan_index = 0;
        s_cfg.chan_buf.fill(0);
        s_cfg.cb_num = 0;
        s_cfg.lock_chan = 0;
        s_cfg.select = BC_SELECT_BOTH;
        s_cfg.src = nullptr;
        s_cfg.first_seq.fill(0);
        s_cfg.last_seq_num.fill(0);
        // s_cfg takes over the scan list, and the receivers below are given the same pointer and
        // count.
        s_cfg.ap_ary = ap;
        s_cfg.ap_num = num;
        if (num > 0) {
            PR_DEBUG("sta search all ap and num: %d", num);
        }
        for (UINT_T i = 0; i < num; ++i) {
            const AP_IF_S& a = ap[i];
            if (valid_channel(a.channel) && !zero_mac(a.bssid)) {
                PR_DEBUG("channel:%02d bssid:%02x-%02x-%02x-%02x-%02x-%02x ssid:%s", a.channel, a.bssid[0],
                         a.bssid[1], a.bssid[2], a.bssid[3], a.bssid[4], a.bssid[5], a.ssid);
                hop_list_add(a.channel);
            } else {
                PR_DEBUG("index:%d invaild param, channel:%d, bssid:%02x-%02x-%02x-%02x-%02x-%02x", i,
                         a.channel, a.bssid[0], a.bssid[1], a.bssid[2], a.bssid[3], a.bssid[4], a.bssid[5]);
            }
        }
        if (s_cfg.cb_num == 0) {
            for (BYTE_T c = 1; c <= 14; ++c) {
                s_cfg.chan_buf[s_cfg.cb_num++] = c;
            }
        }
        // The receivers start in order (multicast, AirKiss, broadcast-length), and a failure stops
        // there with running still 0.
        if ((ret = ez_mc_init(lock_chan_cb, finish_cb)) != OPRT_OK ||
            (ret = ak_bc_init(lock_chan_cb, finish_cb, ap, num)) != OPRT_OK ||
            (ret = tlk_bc_init(lock_chan_cb, finish_cb, ap, num)) != OPRT_OK) {
            return ret;
        }
        s_cfg.running = 1;
        ret = wf_set_cur_channel(s_cfg.chan_buf[0]);
        if (ret != OPRT_OK) {
            return ret;
        }
    }
    ret = wf_nw_cfg_sniffer_enable(bc_dispatch, mc_dispatch, mimo_dispatch, beacon_dispatch);
    if (ret != OPRT_OK) {
        return ret;
    }
    // The hop timer starts last and repeats every s_dwell_ms.
    return sys_start_timer(s_cfg.cc_t, s_dwell_ms, TIMER_CYCLE);
}

// Runs on cmmod once s_timeout_ms has passed without being re-armed, and rescans and restarts
// every receiver from scratch.
VOID_T timeout_cb(TM_MSG_S*)
{
    PR_NOTICE("wifi network config timeout,then init and config again -->>");
    const OPERATE_RET ret = nw_cfg_init();
    if (ret != OPRT_OK) {
        PR_ERR("__wf_nw_cfg_init error:%d", ret);
    }
    PR_NOTICE("wifi network config timeout,then init and config again <<--");
}
} // namespace

OPERATE_RET wf_nw_cfg_sniffer_enable(SNIFF_BC_CB bc_cb, SNIFF_MC_CB mc_cb, SNIFF_MIMO_CB mimo_cb,
                                     SNIFF_BEACON_CB beacon_cb)
{
    if (bc_cb == nullptr || mc_cb == nullptr || mimo_cb == nullptr || beacon_cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    OPERATE_RET ret = wf_wk_mode_set(WWM_SNIFFER);
    if (ret != OPRT_OK) {
        return ret;
    }
    // A re-initialisation installs the same callbacks while frames are being
    // sorted: write only what changes.
    if (s_cbs.bc != bc_cb || s_cbs.mc != mc_cb || s_cbs.mimo != mimo_cb || s_cbs.beacon != beacon_cb) {
        s_cbs = {bc_cb, mc_cb, mimo_cb, beacon_cb};
    }
    ret = wf_sniffer_set(TRUE,
                         [](const BYTE_T* buf, const USHORT_T len) { wf_nw_cfg_classify(buf, len, &s_cbs); });
    return ret;
}

OPERATE_RET wf_nw_cfg_sniffer_disable(VOID_T)
{
    const OPERATE_RET ret = wf_sniffer_set(FALSE, nullptr);
    if (ret == OPRT_OK) {
        // The callbacks are cleared only when the sniffer was actually switched off.
        s_cbs = WF_SNIFF_CBS_S{};
    }
    return ret;
}

VOID_T wf_nw_wifi_switch_signal_channel_time_set(UINT_T ms)
{
    PR_DEBUG("wifi signal channel switch time: %d", ms);
    s_dwell_ms = ms;
}

VOID_T wf_nw_cfg_set_timeout_ms(UINT_T ms)
{
    s_timeout_ms = ms;
}

OPERATE_RET wf_nw_cfg_start(NW_CFG_FIN_CALLBACK cb)
{
    if (cb == nullptr) {
        return OPRT_INVALID_PARM;
    }
    // A second start while already started returns 0 and keeps the first callback.
    if (s_cfg.mutex != nullptr) {
        return OPRT_OK;
    }
    s_cfg = WF_NW_CFG_S{};
    s_cfg.cb = cb;
    OPERATE_RET ret = CreateMutexAndInit(&s_cfg.mutex);
    if (ret != OPRT_OK) {
        s_cfg.mutex = nullptr;
        return ret;
    }
    if ((ret = sys_add_timer(hop_timer_cb, nullptr, &s_cfg.cc_t)) == OPRT_OK) {
        s_cfg.has_timer = 1;
        ret = cmmod_cr_tm_msg_hand(timeout_cb, nullptr, &s_cfg.wnct_tm);
    }
    if (ret == OPRT_OK) {
        ret = nw_cfg_init();
    }
    if (ret != OPRT_OK) {
        // Any failed step goes through wf_nw_cfg_stop, which copes with a partial start (has_timer
        // unset, a null wnct_tm) and releases the mutex.
        wf_nw_cfg_stop();
    }
    return ret;
}

OPERATE_RET wf_nw_cfg_stop(VOID_T)
{
    if (s_cfg.mutex == nullptr) {
        return OPRT_OK;
    }
    {
        Guard g(s_cfg.mutex);
        // stopping makes a re-initialisation already past its scan give up instead of installing
        // new state.
        s_cfg.stopping = 1;
        s_cfg.running = 0;
    }
    // Running is off, so no callback touches the timers any more: they go
    // first (each waits for a callback in progress, which takes the mutex),
    // then the capture thread (joined), and only then the state.
    if (s_cfg.wnct_tm != nullptr) {
        cmmod_release_tm_msg(s_cfg.wnct_tm);
    }
    if (s_cfg.has_timer) {
        sys_delete_timer(s_cfg.cc_t);
    }
    wf_nw_cfg_sniffer_disable();
    // The handle is copied out because resetting s_cfg clears it; it is released after the guard
    // unlocks.
    MUTEX_HANDLE m = s_cfg.mutex;
    {
        Guard g(m);
        ez_mc_uninit();
        ak_bc_uninit();
        tlk_bc_uninit();
        free_scan_and_beacons();
        s_cfg = WF_NW_CFG_S{};
    }
    ReleaseMutex(m);
    return OPRT_OK;
}

VOID_T wf_nw_cfg_view(WF_NW_CFG_VIEW_S* view)
{
    if (view == nullptr) {
        return;
    }
    *view = WF_NW_CFG_VIEW_S{};
    // When not started the caller gets a zeroed view with running 0.
    if (s_cfg.mutex == nullptr) {
        return;
    }
    Guard g(s_cfg.mutex);
    view->running = s_cfg.running;
    view->cb_num = s_cfg.cb_num;
    std::memcpy(view->chan_buf, s_cfg.chan_buf.data(), sizeof(view->chan_buf));
    view->lock_chan = s_cfg.lock_chan;
    view->select = s_cfg.select;
}
