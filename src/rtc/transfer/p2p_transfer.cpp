// Start-up, the session listener, the detect thread and the module's public
// calls.
#include "base/log/log.h"
#include "base/mem/mem_pool.h"
#include "base/outside_text/log_esc.h"
#include "device_core/gw_cntl.h"
#include "media/skill/ipc_skill.h"
#include "rtc/engine/rtc_first_frame.h"
#include "rtc/transfer/media/live_sender.h"
#include "rtc/transfer/transfer_internal.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Held from a browser hand-off until its start event returned, so the browser
// module's stop (raised under it) never precedes the start.
std::mutex s_handoff_mutex;

// Up to 1000 checks 30 ms apart, about 30 s, for activation; init goes on after that whether or
// not the device is active.
constexpr UINT_T kActiveChecks = 1000;
// The activation state of the control block (what ravu_iot_get_active_stat
// reads), read directly so the module does not pull in the bring-up.
constexpr BYTE_T kGwActived = GW_ACTIVED;

// "a:b" cut to the field.
VOID_T join_bounded(CHAR_T* out, size_t size, const CHAR_T* a, const CHAR_T* b)
{
    // Joins a and b with ':' and cuts the result to size - 1 bytes, always ending with a NUL. For
    // example, size 8 with "abc" and "defgh" gives "abc:def". size must be at least 1.
    const std::string joined = std::string(a) + ":" + b;
    const size_t n = joined.size() < size - 1 ? joined.size() : size - 1;
    std::memcpy(out, joined.data(), n);
    out[n] = '\0';
}

VOID_T sleep_ms(UINT_T ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

VOID_T name_thread(std::thread& t, const CHAR_T* name)
{
    pthread_setname_np(t.native_handle(), name);
}

INT_T video_codec(INT_T codec)
{
    // Codes 1..4 become 17..20, e.g. 2 becomes 18. Every other code becomes 18, with a warning
    // unless it is H264.
    if (codec >= 1 && codec <= 4) {
        return 16 + codec;
    }
    if (codec != RAVU_CODEC_VIDEO_H264) {
        PR_WARN("video type error[%d]", codec);
    }
    return 18;
}

INT_T audio_codec(INT_T codec)
{
    // Codec ids 101..109 become wire codes 129..137, e.g. 101 becomes 129; any other id becomes
    // 129. This is the reverse of the talkback mapping.
    if (codec >= 101 && codec <= 109) {
        return codec + 28;
    }
    PR_WARN("un likely");
    return 129;
}

INT_T sample_code(UINT_T hz)
{
    // Returns the index of the rate in the same table talkback decodes with, e.g. 16000 gives 3;
    // an unlisted rate gives 0.
    static constexpr UINT_T kRates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
    for (INT_T i = 0; i < 9; ++i) {
        if (kRates[i] == hz) {
            return i;
        }
    }
    PR_WARN("not support type[%d]", hz);
    return 0;
}

INT_T databits_code(UINT_T bits)
{
    return bits == 8 ? 0 : 1;
}

INT_T channel_code(UINT_T channel)
{
    return channel == 1 ? 1 : 0;
}

VOID_T fill_av_info(const RAVU_IPC_TRANSFER_VAR_S& var)
{
    P2P_CTL_S& ctl = p2p_ctl();
    // Only enabled channels among the first eight are copied; disabled ones keep their earlier
    // values.
    for (INT_T i = 0; i < 8; ++i) {
        if (!var.AVInfo.channel_enable[i]) {
            continue;
        }
        ctl.AVInfo.video_codec[i] = video_codec(var.AVInfo.video_codec[i]);
        ctl.AVInfo.fps[i] = var.AVInfo.video_fps[i];
        ctl.AVInfo.gop[i] = var.AVInfo.video_gop[i];
        ctl.AVInfo.bitrate[i] = var.AVInfo.video_bitrate[i];
        ctl.AVInfo.width[i] = var.AVInfo.video_width[i];
        ctl.AVInfo.height[i] = var.AVInfo.video_height[i];
    }
    // The device audio is taken from index 9 of the audio arrays.
    ctl.AVInfo.audio_codec = audio_codec(var.AVInfo.audio_codec[9]);
    ctl.AVInfo.audio_sample = sample_code(var.AVInfo.audio_sample[9]);
    ctl.AVInfo.audio_databits = databits_code(var.AVInfo.audio_databits[9]);
    ctl.AVInfo.audio_channel = channel_code(var.AVInfo.audio_channel[9]);
    // Multi-video needs both channel 0 and channel 1 enabled.
    ctl.isMultiVideo = var.AVInfo.channel_enable[0] && var.AVInfo.channel_enable[1] ? 1 : 0;
    ctl.defLiveMode = var.defLiveMode;
    // These describe the audio the speaker side expects from clients.
    ctl.rev_audio_codec = audio_codec(var.rev_audio_codec);
    ctl.audio_sample = sample_code(var.audio_sample);
    ctl.audio_databits = databits_code(var.audio_databits);
    ctl.audio_channel = channel_code(var.audio_channel);
    PR_NOTICE("need speaker audio codec[%d] sample[%d] databits[%d] channel[%d] defLiveMode[%d]",
              ctl.rev_audio_codec, ctl.audio_sample, ctl.audio_databits, ctl.audio_channel, ctl.defLiveMode);
}

VOID_T reset_ctl()
{
    P2P_CTL_S& c = p2p_ctl();
    std::memset(c.acDid, 0, sizeof c.acDid);
    std::memset(c.acApiLicense, 0, sizeof c.acApiLicense);
    std::memset(c.acInitString, 0, sizeof c.acInitString);
    std::memset(&c.strP2pAuth, 0, sizeof c.strP2pAuth);
    c.maxClientCount = 0;
    c.inited = 0;
    c.devListen2Stat = 0;
    c.rev_audio_codec = c.audio_sample = c.audio_databits = c.audio_channel = 0;
    c.client_num = 0;
    c.isMultiVideo = 0;
    c.defLiveMode = 0;
    c.AVInfo = {};
    c.sessionDetechStat = 0;
    c.sessionSpeakerStat = 0;
    c.secretMode = false;
    c.log_seq = nullptr;
    // The table is released under live_pass_mutex because the engine loop's pass reads it; the
    // lock is held to the end of the function.
    std::lock_guard<std::mutex> pass(c.live_pass_mutex); // the loop's pass reads the table
    c.sessions.reset();
}

// Closes every logged-in session with the reason.
VOID_T close_all(INT_T reason, const CHAR_T* what)
{
    P2P_CTL_S& ctl = p2p_ctl();
    // Only the engine is asked to close the sessions; slot status is not changed here. Nothing
    // happens when there is no table.
    for (UINT_T i = 0; ctl.sessions && i < ctl.maxClientCount; ++i) {
        P2P_SESSION_S& s = ctl.sessions[i];
        if (s.status != P2P_SESSION_FREE) {
            PR_NOTICE("%s session[%d]", what, static_cast<INT_T>(i));
            transfer_engine_ops()->close(s.session, reason);
        }
    }
}

// The held password; while empty, the store is read again (the MQTT permit
// may have stored one since start).
VOID_T refresh_password()
{
    P2P_CTL_S& ctl = p2p_ctl();
    std::lock_guard<std::mutex> lock(ctl.auth_mutex);
    // The store is read only while the held password is empty, and under auth_mutex like every
    // other use of strP2pAuth.
    if (ctl.strP2pAuth.p2p_passwd[0] == '\0') {
        p2p_read_stored_passwd(ctl.strP2pAuth.p2p_passwd);
    }
}

// Reads the 104-byte login frame: 0 with the frame; -1 failed.
INT_T get_userinfo(INT_T handle, BYTE_T* frame)
{
    UINT_T have = 0;
    // Makes up to 100 reads with a 100 ms wait each, about 10 s, to collect exactly P2P_LOGIN_LEN
    // bytes. Results -12..-14 fail at once; other errors and empty reads are retried; a read
    // longer than the room left fails.
    for (INT_T reads = 0; reads < 100; ++reads) {
        int len = static_cast<int>(P2P_LOGIN_LEN - have);
        const INT_T rc = transfer_engine_ops()->recv_data(handle, 0, frame + have, &len, 100);
        if (rc == -12 || rc == -13 || rc == -14) {
            PR_ERR("session[%d] was close by client ret[%d]", handle, rc);
            return -1;
        }
        if (rc != 0 || len <= 0) {
            continue;
        }
        if (static_cast<UINT_T>(len) > P2P_LOGIN_LEN - have) {
            PR_ERR("get userinfo error session[%d]", handle);
            return -1;
        }
        have += static_cast<UINT_T>(len);
        if (have == P2P_LOGIN_LEN) {
            return 0;
        }
    }
    PR_ERR("get userinfo timeout session[%d]", handle);
    return -1;
}

VOID_T take_session(INT_T handle)
{
    P2P_CTL_S& ctl = p2p_ctl();
    INT_T slot = -1;
    // Takes the first free slot.
    for (UINT_T i = 0; i < ctl.maxClientCount; ++i) {
        if (ctl.sessions[i].status == P2P_SESSION_FREE) {
            slot = static_cast<INT_T>(i);
            break;
        }
    }
    if (slot < 0) {
        transfer_engine_ops()->close(handle, P2P_CLOSE_NO_SLOT);
        PR_ERR("no value able session please check process");
        // Pauses in steps so that a quit is not held up.
        for (UINT_T waited = 0; waited < transfer_full_pause_ms() && ctl.devListen2Stat == 1; waited += 10) {
            sleep_ms(10);
        }
        return;
    }
    P2P_SESSION_S& s = ctl.sessions[static_cast<size_t>(slot)];
    // The slot's earlier command thread has finished (a free slot is its last step).
    if (s.dev_session_thread.joinable()) {
        s.dev_session_thread.join();
    }
    // The slot's fields are set under its command mutex before its thread starts.
    std::lock_guard<std::mutex> lock(s.cmutex);
    s.session = handle;
    s.p2pType = 1;
    s.dev_session_stat = 1;
    s.status = P2P_SESSION_LOGGED_IN;
    ctl.client_num.fetch_add(1);
    // Its live media goes out from the engine loop's pass.
    PR_NOTICE("cur send audio type[%d], into p2p video send, index %d", ctl.AVInfo.audio_codec, slot);
    s.media.torn = false;
    s.devSessionThreadSta = 1;
    // The command thread starts only after the slot is marked logged in.
    s.dev_session_thread = std::thread(p2p_sessions_proc, slot);
    name_thread(s.dev_session_thread, "p2p_session");
    PR_NOTICE("create p2p sessions. cur online session num = %d", ctl.client_num.load());
}

VOID_T listen_task()
{
    P2P_CTL_S& ctl = p2p_ctl();
    bool passwd_reported = false;
    while (ctl.devListen2Stat == 1) {
        p2p_log_step(1, 0);
        // Blocks in the engine until a session arrives or quit breaks it off.
        const INT_T handle = transfer_engine_ops()->listen();
        if (ctl.devListen2Stat != 1) {
            // A session accepted just as quit began is closed rather than served.
            if (handle >= 0) {
                transfer_engine_ops()->close(handle, P2P_CLOSE_QUIT);
            }
            break;
        }
        if (handle < 0) {
            PR_ERR("listen failed session[%d]", handle);
            // After a listen error, pauses 1 s in 10 ms steps, ending early on quit.
            for (INT_T i = 0; i < 100 && ctl.devListen2Stat == 1; ++i) {
                sleep_ms(10);
            }
            continue;
        }
        ravu_p2p_rtc_session_info_t info{};
        transfer_engine_ops()->get_session_info(handle, &info);
        if (info.connection_type == ravu_p2p_rtc_connection_type_webrtc) {
            // Browser sessions go to the browser module under the hand-off mutex and skip the
            // login read.
            std::lock_guard<std::mutex> lock(s_handoff_mutex);
            if (transfer_seams()->webrtc_create_session(handle, info.session_id) < 0) {
                transfer_engine_ops()->close(handle, P2P_CLOSE_BROWSER_FAILED);
            } else if (TRANSFER_EVENT_CB cb = p2p_event_cb()) {
                C2C_TRANS_CTRL_VIDEO_START arg{10, TRANSFER_SOURCE_TYPE_WEBRTC};
                cb(TRANS_LIVE_VIDEO_START, &arg);
            }
            continue;
        }
        // Refuses only non-browser sessions; browser hand-offs were handled above.
        if (ctl.secretMode) {
            PR_NOTICE("cur in secret mode exit");
            transfer_engine_ops()->close(handle, P2P_CLOSE_SECRET_MODE);
            continue;
        }
        BYTE_T frame[P2P_LOGIN_LEN] = {};
        // Re-reads the stored password before each login check, in case it was empty at start.
        refresh_password();
        INT_T rc = get_userinfo(handle, frame);
        if (rc == 0) {
            rtc_first_frame_step(handle, "login read");
            std::lock_guard<std::mutex> lock(ctl.auth_mutex);
            rc = p2p_check_login(frame, sizeof frame, &ctl.strP2pAuth);
        }
        // The login frame is cleared whether or not the check passed.
        std::memset(frame, 0, sizeof frame);
        if (rc != 0) {
            PR_ERR("check userinfo error");
            transfer_engine_ops()->close(handle, P2P_CLOSE_AUTH_FAILED);
            p2p_log_step(2, handle);
            // After a failed login the password is sent to the service, at most until one update
            // succeeds in this run of the listener. A successful login also marks it as reported,
            // so later failures send nothing.
            if (!passwd_reported) {
                PR_NOTICE("resend p2p passwd to service");
                CHAR_T passwd[P2P_PASSWD_LEN + 1] = {};
                {
                    std::lock_guard<std::mutex> lock(ctl.auth_mutex);
                    std::memcpy(passwd, ctl.strP2pAuth.p2p_passwd, sizeof passwd);
                }
                if (passwd[0] != '\0' && ravu_ipc_p2p_update_pw(passwd) == OPRT_OK) {
                    passwd_reported = true;
                }
            }
            continue;
        }
        take_session(handle);
        rtc_first_frame_step(handle, "logged in");
        passwd_reported = true;
    }
    PR_NOTICE("listen task exit");
}

VOID_T detect_task()
{
    P2P_CTL_S& ctl = p2p_ctl();
    struct Count {
        UINT_T lstCnt = 0;
        UINT_T staticCnt = 0;
    };
    // Holds one pair of counters per slot, sized once when the thread starts.
    std::vector<Count> counts(ctl.maxClientCount);
    while (ctl.sessionDetechStat == 1) {
        {
            // One wake-up per period rather than a 10 ms poll of the state word.
            std::unique_lock<std::mutex> lock(ctl.detectLock);
            // Sleeps one detect period, or less when quit sets the state under detectLock.
            ctl.detectWake.wait_for(lock, std::chrono::milliseconds(transfer_detect_period_ms()),
                                    [&ctl] { return ctl.sessionDetechStat != 1; });
        }
        if (ctl.sessionDetechStat != 1) {
            break;
        }
        for (UINT_T i = 0; i < ctl.maxClientCount; ++i) {
            P2P_SESSION_S& s = ctl.sessions[i];
            Count& c = counts[i];
            if (s.status == P2P_SESSION_FREE) {
                continue;
            }
            const UINT_T frames = s.vIFrameCnt;
            // A slot whose I-frame count does not change for 120 periods in a row is closed and
            // its counters reset; any change resets the unchanged count.
            if (frames == c.lstCnt) {
                if (++c.staticCnt > 119) {
                    PR_WARN("session[%d] staticCnt[%u]must close", s.session.load(), c.staticCnt);
                    transfer_engine_ops()->close(s.session, P2P_CLOSE_STALLED);
                    c = {};
                }
            } else {
                c.lstCnt = frames;
                c.staticCnt = 0;
            }
            CHAR_T record[32];
            // snprintf cuts the record to 31 characters.
            std::snprintf(record, sizeof record, "|%d|%04u|%04u", s.session.load(), c.lstCnt, frames);
            p2p_log_text(5, record);
            PR_TRACE("session[%d] detech staticCnt[%d]lstCnt[%d]vIFrameCnt[%d]", s.session.load(),
                     c.staticCnt, c.lstCnt, frames);
        }
    }
    PR_NOTICE("task exit");
}

INT_T login_init()
{
    P2P_CTL_S& ctl = p2p_ctl();
    const UINT_T version = ravu_p2p_rtc_get_version();
    // Prints the four bytes of the version from high to low.
    PR_NOTICE("P2P API Version: %d.%d.%d.%d", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
              (version >> 8) & 0xFF, version & 0xFF);
    ravu_p2p_rtc_options_t options{};
    GW_CNTL_S* gw = get_gw_cntl();
    if (gw == nullptr) {
        PR_ERR("unlikely error");
        return -1;
    }
    std::snprintf(options.local_id, sizeof options.local_id, "%s", gw->gw_if.id);
    p2p_fill_engine_callbacks(&options.cb);
    options.max_channel_number = 4;
    // Leaves room for browser sessions beyond the client slots.
    options.max_session_number = ctl.maxClientCount + P2P_BROWSER_MAX;
    // Send and receive buffer sizes for each of the four channels, index by index.
    const UINT_T send[] = {4096, 132422, 132422, 132422};
    const UINT_T recv[] = {4096, 1024, 32768, 1024};
    for (INT_T i = 0; i < 4; ++i) {
        options.send_buf_size[i] = send[i];
        options.recv_buf_size[i] = recv[i];
    }
    options.video_bitrate_kbps = ctl.AVInfo.bitrate[0];
    // Returns -1 without a gateway and -2 when the engine fails to start. The listener thread and
    // the skill are set up only after the engine starts.
    if (transfer_engine_ops()->init(&options) != 0) {
        PR_ERR("mqtt p2p init failed");
        return -2;
    }
    ctl.devListen2Stat = 1;
    ctl.devListen2Thread = std::thread(listen_task);
    name_thread(ctl.devListen2Thread, "p2p_mqtt");
    const INT_T skill = ravu_p2p_rtc_get_skill();
    ravu_ipc_skill_enable(RAVU_IPC_SKILL_P2P, &skill);
    return 0;
}

VOID_T stop_thread(std::atomic<INT_T>& stat, std::thread& t)
{
    // Sets the state word to 2 and joins; the thread must check that word to leave its loop.
    stat = 2;
    if (t.joinable()) {
        t.join();
    }
}

} // namespace

OPERATE_RET ravu_ipc_tranfser_init(const RAVU_IPC_TRANSFER_VAR_S* var)
{
    if (var == nullptr) {
        PR_ERR("Input Is Null");
        return -2;
    }
    if (var->on_rev_audio_cb == nullptr || var->on_event_cb == nullptr) {
        PR_ERR("Input Is Illegal");
        return -2;
    }
    // Checked before anything is registered: a second call changes nothing.
    if (p2p_ctl().inited == 1) {
        PR_ERR("The Transfer Module Is Inited");
        return -1;
    }
    p2p_set_app_callbacks(var->on_event_cb, var->on_rev_audio_cb);
    const INT_T webrtc_skill = 51;
    ravu_ipc_skill_enable(RAVU_IPC_SKILL_WEBRTC, &webrtc_skill);
    transfer_seams()->webrtc_audio_init(var->on_rev_audio_cb, var->on_event_cb, &var->AVInfo);

    for (UINT_T i = 0; i < kActiveChecks; ++i) {
        if (get_gw_wsm_stat() == kGwActived) {
            PR_NOTICE("gw actived");
            break;
        }
        sleep_ms(30);
    }
    transfer_seams()->streamer_start(&var->AVInfo, var->on_event_cb, var->on_rev_audio_cb);

    P2P_CTL_S& ctl = p2p_ctl();
    reset_ctl();
    if (create_log_seq("p2p_mod", p2p_err_log_seq_cb, &ctl.log_seq) != OPRT_OK) {
        PR_ERR("create log seq failed");
    }
    ctl.maxClientCount = var->max_client_num;
    // Caps the client count at P2P_MAX_CLIENTS.
    if (ctl.maxClientCount > P2P_MAX_CLIENTS) {
        PR_WARN("user set client count too big ,set to default");
        ctl.maxClientCount = P2P_MAX_CLIENTS;
    }
    fill_av_info(*var);
    {
        std::lock_guard<std::mutex> pass(ctl.live_pass_mutex);
        ctl.sessions = std::make_unique<P2P_SESSION_S[]>(ctl.maxClientCount);
    }
    if (!ctl.sessions) {
        PR_ERR("malloc failed");
        return -3;
    }
    for (UINT_T i = 0; i < ctl.maxClientCount; ++i) {
        // Each slot's playback index is its own slot index.
        ctl.sessions[i].pbIndex = static_cast<INT_T>(i);
        ctl.sessions[i].curClarity = p2p_default_clarity();
    }

    ravu_ipc_get_p2p_auth(&ctl.strP2pAuth);
    ravu_ipc_check_p2p_auth_update();
    P2P_AUTH_PARAM_S param{};
    OPERATE_RET rc = -1;
    // Up to three tries, 100 ms apart.
    for (INT_T i = 0; i < 3; ++i) {
        rc = ravu_ipc_p2p_get_auth_param(&param);
        if (rc == OPRT_OK) {
            break;
        }
        sleep_ms(100);
    }
    if (rc != OPRT_OK) {
        p2p_log_step(3, rc);
        PR_ERR("get p2p auth info failed");
        return rc;
    }
    // A did of the form "X,Y" is cut to "X", and Y joined with crc_key becomes the API license.
    if (CHAR_T* comma = std::strchr(param.did, ',')) {
        *comma = '\0';
        join_bounded(ctl.acApiLicense, sizeof ctl.acApiLicense, comma + 1, param.crc_key);
    }
    std::snprintf(ctl.acDid, sizeof ctl.acDid, "%s", param.did);
    join_bounded(ctl.acInitString, sizeof ctl.acInitString, param.init_str, param.p2p_key);
    PR_NOTICE("p2p did[%s] apiLicense[%s] initString[%s]", log_esc(ctl.acDid).s, "******", "******");
    PR_NOTICE("support p2p type = %d", param.type);
    const INT_T type = param.type;
    // The parameters are cleared once their key material has been copied.
    std::memset(&param, 0, sizeof param);

    // Only when type has bit value 4 set is the engine login path started. A failure there is
    // logged and init still completes.
    if ((type & 4) != 0) {
        if (login_init() != 0) {
            PR_ERR("p2p v3 init failed");
        } else {
            PR_NOTICE("p2p v3 init ok");
        }
    }
    // The speaker and detect threads start whatever the login path did; inited is set last.
    ctl.sessionSpeakerStat = 1;
    ctl.sessionSpeakerHandle = std::thread(transfer_seams()->speaker_task, &ctl.sessionSpeakerStat);
    name_thread(ctl.sessionSpeakerHandle, "p2p_speaker");
    ctl.sessionDetechStat = 1;
    ctl.sessionDetechThread = std::thread(detect_task);
    name_thread(ctl.sessionDetechThread, "p2p_detech");
    ctl.inited = 1;
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_tranfser_quit(VOID_T)
{
    P2P_CTL_S& ctl = p2p_ctl();
    if (ctl.inited != 1) {
        PR_ERR("The Transfer Module Is Not Inited");
        return -1;
    }
    // The listener blocks in the engine: break it off, then join it.
    ctl.devListen2Stat = 2;
    if (ctl.devListen2Thread.joinable()) {
        transfer_engine_ops()->listen_break();
        ctl.devListen2Thread.join();
    }
    {
        // Set under the lock the detect thread waits with, so the wake is not lost.
        std::lock_guard<std::mutex> lock(ctl.detectLock);
        ctl.sessionDetechStat = 2;
        ctl.detectWake.notify_all();
    }
    stop_thread(ctl.sessionDetechStat, ctl.sessionDetechThread);
    // The speaker thread may be in its idle sleep, so it is woken under the talkback mutex before
    // the join.
    p2p_speaker_task_stop(&ctl.sessionSpeakerStat, 2); // wakes it from its idle sleep
    stop_thread(ctl.sessionSpeakerStat, ctl.sessionSpeakerHandle);
    for (UINT_T i = 0; i < ctl.maxClientCount; ++i) {
        P2P_SESSION_S& s = ctl.sessions[i];
        // Each slot is closed and its command thread joined before its ring reader and live-pass
        // state are released and renewed.
        if (s.status != P2P_SESSION_FREE) {
            transfer_engine_ops()->close(s.session, P2P_CLOSE_QUIT);
        }
        if (s.dev_session_thread.joinable()) {
            s.dev_session_thread.join();
        }
        p2p_release_ring_reader(static_cast<INT_T>(i));
        p2p_live_pass_forget(static_cast<INT_T>(i));
        p2p_renew_ring_reader(static_cast<INT_T>(i));
    }
    p2p_log_step(4, 0);
    free_log_seq(ctl.log_seq);
    // The table and the fields are cleared last, after every thread that reads them has been
    // joined.
    reset_ctl();
    PR_NOTICE("p2p_quit");
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_p2p_stream_close(VOID_T)
{
    if (p2p_ctl().inited != 1) {
        PR_ERR("The Transfer Module not Inited");
        return -1;
    }
    // Only closes sessions; slots become free as their command threads end.
    close_all(P2P_CLOSE_USER, "user close");
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_tranfser_secret_mode(INT_T mode)
{
    if (p2p_ctl().inited != 1) {
        return -1;
    }
    PR_NOTICE("set secret mode [%d]", mode);
    close_all(P2P_CLOSE_SECRET_SET, "secret mode close");
    // The mode is set after the closes; while it is on, the listener refuses new non-browser
    // sessions.
    p2p_ctl().secretMode = mode != 0;
    PR_NOTICE("set secret mode over");
    return OPRT_OK;
}

INT_T ravu_ipc_get_client_online_num(VOID_T)
{
    P2P_CTL_S& ctl = p2p_ctl();
    if (!ctl.sessions) {
        return -1;
    }
    INT_T n = 0;
    for (UINT_T i = 0; i < ctl.maxClientCount; ++i) {
        n += ctl.sessions[i].status != P2P_SESSION_FREE ? 1 : 0;
    }
    // Adds occupied P2P slots, browser sessions and the streamer's status value.
    return n + transfer_seams()->webrtc_alive_cnt() + transfer_seams()->streamer_status();
}

OPERATE_RET ravu_ipc_media_service_pause(VOID_T)
{
    transfer_seams()->webrtc_play_pause_set(1);
    transfer_seams()->streamer_pause(1);
    // Pausing also closes every P2P session; resuming does not reopen them.
    ravu_ipc_p2p_stream_close();
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_media_service_resume(VOID_T)
{
    transfer_seams()->webrtc_play_pause_set(0);
    transfer_seams()->streamer_pause(0);
    return OPRT_OK;
}

OPERATE_RET ravu_ipc_get_client_conn_info(UINT_T* count, CLIENT_CONNECT_INFO_S** info)
{
    if (count == nullptr || info == nullptr) {
        PR_ERR("input param error");
        return -2;
    }
    *count = 0;
    *info = nullptr;
    P2P_CTL_S& ctl = p2p_ctl();
    if (!ctl.sessions) {
        PR_WARN("p2p quit or not init");
        return OPRT_OK;
    }
    std::vector<CLIENT_CONNECT_INFO_S> found;
    for (UINT_T i = 0; i < ctl.maxClientCount; ++i) {
        if (ctl.sessions[i].status != P2P_SESSION_FREE) {
            found.push_back(ctl.sessions[i].p2p_conn_info);
        }
    }
    PR_DEBUG("cnt[%d]cnt2[%d]", static_cast<INT_T>(found.size()), ctl.client_num.load());
    if (found.empty()) {
        return OPRT_OK;
    }
    auto* out = static_cast<CLIENT_CONNECT_INFO_S*>(Malloc(sizeof(CLIENT_CONNECT_INFO_S) * found.size()));
    if (out == nullptr) {
        PR_ERR("malloc failed [%d]", static_cast<INT_T>(found.size()));
        return -3;
    }
    std::memcpy(out, found.data(), sizeof(CLIENT_CONNECT_INFO_S) * found.size());
    *count = static_cast<UINT_T>(found.size());
    *info = out;
    return OPRT_OK;
}

VOID_T ravu_ipc_free_client_conn_info(CLIENT_CONNECT_INFO_S* info)
{
    Free(info);
}

// Exposes the hand-off mutex so the browser module's stop can take the same lock as the listener's
// hand-off.
std::mutex& transfer_handoff_mutex()
{
    return s_handoff_mutex;
}
