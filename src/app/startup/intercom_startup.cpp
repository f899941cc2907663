#include "app/startup/intercom_startup.h"

#include "app/config/channel_info.h"
#include "app/config/fw_conf.h"
#include "app/config/mac_conf.h"
#include "app/controller/app_signals.h"
#include "app/controller/app_state.h"
#include "app/controller/controller_hooks.h"
#include "app/controller/controller_loop.h"
#include "app/dp/dp_handlers.h"
#include "app/media/sdk_status.h"
#include "app/media/transfer_events.h"
#include "app/media/transfer_link.h"
#include "app/media/video_pipeline.h"
#include "app/net/net_link.h"
#include "app/net/net_service.h"
#include "app/sd/sd_format.h"
#include "app/serial/serial_link.h"
#include "app/startup/ipc_app_sdk.h"
#include "app/system/device_reset.h"
#include "app/system/peripheral.h"
#include "base/log/log.h"
#include "base/sys/sys_calls.h"
#include "capture/sample_comm.h"
#include "capture/sample_comm_audio.h"
#include "capture/video_dynamics.h"
#include "platform/console.h"
#include "platform/device_path.h"
#include "platform/media/mpi_sys.h"
#include "platform/resolver.h"
#include "platform/settings.h"
#include "rtc/engine/ravu_p2p_rtc.h"
#include "rtc/engine/rtc_first_frame.h"
#include "rtc/transfer/ravu_ipc_transfer.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

// Chips whose audio runs mono.
constexpr HI_U32 kChipMono1 = 0x3518E300;
constexpr HI_U32 kChipMono2 = 0x3516E200;
// Start mode 1 (access point) and no token, as the device starts the SDK; a
// run on a wired host may pick another mode and token through settings.
constexpr const char* kStartModeSetting = "intercom.start_mode";
constexpr const char* kStartTokenSetting = "intercom.start_token";
constexpr const char* kLogLevelSetting = "intercom.log_level";
// 1: the debug lines of the first-frame timeline of phone sessions.
constexpr const char* kFirstFrameLogSetting = "intercom.first_frame_log";
// The pause for eth0 to come up after its MAC is set (the second, before the
// DHCP client, is half of it). A host run with no real link may shorten it.
constexpr const char* kLinkWaitSetting = "intercom.link_wait_ms";
constexpr UINT_T kLinkWaitMs = 4000;
constexpr UINT_T kLinkWaitMaxMs = 600000;

std::atomic<AUDIO_SOUND_MODE_E> g_enSoundmode{AUDIO_SOUND_MODE_MONO};
std::atomic<bool> g_torn_down{false};

VOID_T real_threads_stop(VOID_T)
{
    ControllerLoopStop();
    PeripheralThreadStop();
    NetStatusDetStop();
}

OPERATE_RET real_serial_start(VOID_T)
{
    TalkInit();
    return ControllerLoopStart();
}

INT_T real_video_start(UINT_T width, UINT_T height)
{
    return Video_Init(width, height, nullptr);
}

// The transfer events reach the transfer module and SD playback through the
// link record; the module starts with room for every phone.
OPERATE_RET real_transfer_start(VOID_T)
{
    SetTransferLink(TransferLinkOfModules());
    return RAVU_APP_Enable_P2PTransfer(IPC_APP_Get_Mgr_Info()->max_p2p_user);
}

const STARTUP_OPS_S kRealOps = {
    PeripheralInit,        SetMacAddr,        hwl_bnw_station_conn,   NetStatusDetStart,
    PeripheralThreadStart, real_serial_start, SAMPLE_AUDIO_AiAenc,    real_video_start,
    real_transfer_start,   real_threads_stop, ravu_ipc_tranfser_quit, ravu_p2p_rtc_deinit,
    SystemSleep,
};

STARTUP_OPS_S g_ops = kRealOps;

VOID_T not_wired(const char* entry)
{
    PR_WARN("%s not wired", entry);
}

template <typename F, typename... A>
auto call_op(F fn, const char* name, decltype(fn(std::declval<A>()...)) fallback, A... args)
{
    if (fn == nullptr) {
        not_wired(name);
        return fallback;
    }
    return fn(args...);
}

template <typename... A> VOID_T call_void(VOID_T (*fn)(A...), const char* name, A... args)
{
    if (fn == nullptr) {
        not_wired(name);
        return;
    }
    fn(args...);
}

// An unset pause still pauses: a wait loop must never spin.
VOID_T sleep_ms(UINT_T ms)
{
    (g_ops.sleep_ms != nullptr ? g_ops.sleep_ms : SystemSleep)(ms);
}

// The fixed shell lines of bring-up, with nothing from outside in them.
VOID_T run_tool(std::initializer_list<std::string> argv, BOOL_T background = FALSE)
{
    NetExec(std::vector<std::string>(argv), nullptr, background);
}

// Removes a stale file left by an upgrade or a network switch.
VOID_T remove_stale(const char* device_path)
{
    unlink(plat_device_path(device_path).c_str());
}

// TRUE once SIGINT or SIGTERM was recorded.
BOOL_T signal_recorded(VOID_T)
{
    return AppSignalPending() != 0 ? TRUE : FALSE;
}

// The video memory: one-buffer encoder streams, the input's picture size and
// the video buffer pools.
INT_T video_pools(VOID_T)
{
    SAMPLE_COMM_VENC_SetOneStreamBuffer();
    SAMPLE_VI_CONFIG_S vi{};
    SAMPLE_COMM_VI_GetBt656Config(&vi);
    PIC_SIZE_E size_kind{};
    HI_S32 ret = SAMPLE_COMM_VI_GetSizeBySensor(vi.astViInfo[0].stSnsInfo.enSnsType, &size_kind);
    if (ret != HI_SUCCESS) {
        PR_ERR("get picture size by sensor failed!");
        return ret;
    }
    SIZE_S size{};
    ret = SAMPLE_COMM_SYS_GetPicSize(size_kind, &size);
    if (ret != HI_SUCCESS) {
        PR_ERR("get picture size failed!");
        return ret;
    }
    VB_CONFIG_S vb{};
    SAMPLE_COMM_SYS_GetVideoVbConfig(&vb);
    ret = SAMPLE_COMM_SYS_Init(&vb);
    if (ret != HI_SUCCESS) {
        PR_ERR("system init failed with %d!", ret);
    }
    return ret;
}

} // namespace

INT_T IntercomServicesResume(VOID_T)
{
    // The media platform came down whole: its pools first. The capture thread
    // of before read from the input that went with it; it is reaped so audio
    // can start its own again.
    if (video_pools() != HI_SUCCESS) {
        return -1;
    }
    (void)SAMPLE_COMM_AUDIO_DestoryTrdAi(0, 0);
    call_void(g_ops.audio_start, "audio_start");
    // The input format last applied (start-up's, or the controller's since).
    const SIZE_S input = gVideoDynamicsInfo.stSize;
    if (call_op(g_ops.video_start, "video_start", -1, input.u32Width, input.u32Height) != 0) {
        return -1;
    }
    return call_op(g_ops.serial_start, "serial_start", OPRT_COM_ERROR) == OPRT_OK ? 0 : -1;
}

VOID_T IntercomSetStartupOps(const STARTUP_OPS_S* ops)
{
    g_ops = ops != nullptr ? *ops : kRealOps;
}

VOID_T IPC_APP_Gw_Reset_Forward(INT_T kind)
{
    CtrlHookResetSystem(kind);
}

VOID_T IntercomFillControllerHooks(VOID_T)
{
    CONTROLLER_HOOKS_S hooks{};
    hooks.dp_report = IPC_APP_Dp_Report;
    hooks.notify_door_bell = IPC_APP_Notify_Door_Bell;
    hooks.reset_system = IPC_APP_Reset_System_CB;
    hooks.audio_switch = Per_CtrAudioChannel;
    hooks.wifi_start = NetRequestWifiStart;
    hooks.sd_set_write_mode = IPC_APP_Sd_Set_Write_Mode;
    hooks.sd_format_start = IPC_APP_format_sd_card;
    SetControllerHooks(&hooks);
}

VOID_T SAMPLE_AUDIO_AiAenc(VOID_T)
{
    AIO_ATTR_S attr{};
    attr.enSamplerate = AUDIO_SAMPLE_RATE_8000;
    attr.enBitwidth = AUDIO_BIT_WIDTH_16;
    attr.enWorkmode = AIO_MODE_I2S_MASTER;
    attr.enSoundmode = g_enSoundmode.load();
    attr.u32EXFlag = 0;
    attr.u32FrmNum = 30;
    attr.u32PtNumPerFrm = 320;
    attr.u32ChnCnt = 1;
    attr.u32ClkSel = 0;
    attr.enI2sType = AIO_I2STYPE_INNERCODEC;
    AI_TALKVQE_CONFIG_S vqe{};
    vqe.u32OpenMask = 2;
    vqe.s32WorkSampleRate = 8000;
    vqe.s32FrameSample = 160;
    vqe.enWorkstate = VQE_WORKSTATE_COMMON;
    vqe.stHpfCfg = {HI_FALSE, AUDIO_HPF_FREQ_150};

    auto check = [](HI_S32 ret, int line) {
        if (ret != HI_SUCCESS) {
            PR_ERR("s32Ret=%#x,fuc:%s,line:%d", static_cast<unsigned>(ret), "SAMPLE_AUDIO_AiAenc", line);
        }
    };
    check(SAMPLE_COMM_AUDIO_StartAi(0, 1, &attr, AUDIO_SAMPLE_RATE_BUTT, HI_FALSE, &vqe, 2, 0), __LINE__);
    check(SAMPLE_COMM_AUDIO_CfgAcodec(&attr), __LINE__);
    check(SAMPLE_COMM_AUDIO_CreatTrdAiAenc(0, 0, 0), __LINE__);
    check(SAMPLE_COMM_AUDIO_StartAdec(0, PT_LPCM), __LINE__);
    check(SAMPLE_COMM_AUDIO_StartAo(0, 1, &attr, AUDIO_SAMPLE_RATE_BUTT, HI_FALSE), __LINE__);
    const HI_S32 bind = SAMPLE_COMM_AUDIO_AoBindAdec(0, 0, 0);
    check(bind, __LINE__);
    if (bind == HI_SUCCESS) {
        PR_RAW_INFO("bind adec:%d to ao(%d,%d) ok", 0, 0, 0);
    }
}

BOOL_T ravuInit(VOID_T)
{
    remove_stale("/usr/upgrade.file");
    remove_stale("/DeviceInfo/Tools");
    remove_stale(NET_CHANGE_MARKER);
    SetFwVersion();
    const std::string token = plat_setting(kStartTokenSetting, "");
    IPC_APP_Init_SDK(static_cast<INT_T>(plat_setting_uint(kStartModeSetting, 1, 2)), token.c_str());
    SetLogManageAttr(
        static_cast<LOG_LEVEL>(plat_setting_uint(kLogLevelSetting, LOG_LEVEL_ERR, LOG_LEVEL_TRACE)));
    if (plat_setting_uint(kFirstFrameLogSetting, 0, 1) != 0) {
        AddModuleLevel(RTC_FIRST_FRAME_MODULE, LOG_LEVEL_DEBUG);
    }
    while (IPC_APP_Wait_Cloud_Online(1) == FALSE) {
        if (signal_recorded()) {
            return FALSE;
        }
    }
    IPC_APP_Sync_Utc_Time();
    ChannelInfoInit();
    RAVU_APP_Init_Stream_Storage(IPC_APP_Get_Mgr_Info()->sd_base_path);
    call_op(g_ops.transfer_start, "transfer_start", OPRT_COM_ERROR);
    IPC_APP_upload_all_status();
    RAVU_APP_Enable_CloudStorage();
    RAVU_APP_Enable_AI_Detect();
    RAVU_APP_Enable_DOORBELL();
    IPC_APP_Upload_Skills();
    return TRUE;
}

INT_T SAMPLE_VIO_BT656_KAVOT(VOID_T)
{
    APP_STATE_S* st = RAVU_APP_State();
    g_torn_down = false; // a new start arms its own teardown
    IntercomFillControllerHooks();
    call_void(g_ops.peripheral_init, "peripheral_init");
    run_tool({"ifconfig", "eth0", "up"});
    call_op(g_ops.set_mac, "set_mac", OPRT_COM_ERROR);
    run_tool({"ifconfig", "eth0", "up"});
    const auto link_wait =
        static_cast<UINT_T>(plat_setting_uint(kLinkWaitSetting, kLinkWaitMs, kLinkWaitMaxMs));
    sleep_ms(link_wait);
    PR_RAW_INFO("hwl_bnw_station_conn()\t%d", call_op(g_ops.wired_link, "wired_link", 0));
    if (call_op(g_ops.wired_link, "wired_link", 0) == 1) {
        sleep_ms(link_wait / 2);
        st->ConnectType = 1;
        NetExec(NetWiredDhcpArgv(), nullptr, TRUE);
    } else {
        st->ConnectType = 0;
    }
    call_op(g_ops.net_thread_start, "net_thread_start", -1);
    const INT_T pools = video_pools();
    if (pools != HI_SUCCESS) {
        return pools;
    }
    call_op(g_ops.led_thread_start, "led_thread_start", -1);
    call_op(g_ops.serial_start, "serial_start", OPRT_COM_ERROR);
    // The clock sync inside ravuInit already sent the time frame; a second one
    // here would reach the controller within the same second.
    if (ravuInit() == TRUE) {
        call_void(g_ops.audio_start, "audio_start");
        call_op(g_ops.video_start, "video_start", -1, 1920u, 1080u);
        PR_RAW_NOTICE("intercom ready");
    }
    AppSignalWait();
    IntercomTeardown();
    return 0;
}

VOID_T IntercomTeardown(VOID_T)
{
    if (g_torn_down.exchange(true)) {
        return;
    }
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    // The serial thread may rebuild the video path: stopped first. Then the
    // stream thread (with the whole video path), which writes into the ring
    // and reads the encoders, before anything it uses goes away.
    call_void(g_ops.threads_stop, "threads_stop");
    Video_UnInit();
    SAMPLE_COMM_AUDIO_DestoryAllTrd();
    // The transfer module's threads call into the engine: the module first,
    // then the engine, never the other way round.
    call_op(g_ops.transfer_quit, "transfer_quit", OPRT_COM_ERROR);
    call_op(g_ops.engine_deinit, "engine_deinit", -1);
    SAMPLE_COMM_SYS_Exit();
    const CHAR_T* by = AppSignalName(AppSignalPending());
    if (by != nullptr) {
        PR_RAW_NOTICE(APP_EXIT_LINE " on %s", by);
    } else {
        PR_RAW_ERR(APP_EXIT_ABNORMAL_LINE);
    }
}

INT_T IntercomMain(VOID_T)
{
    AppSignalsInstall();
    CreateLogManageAndInit(LOG_LEVEL_DEBUG, 1024, uni_log_output);
    plat_console_redirect("/dev/ttyAMA0");
    plat_resolver_map_from_setting();
    VB_CONFIG_S vb{};
    HI_S32 ret = SAMPLE_COMM_SYS_Init(&vb);
    if (ret != HI_SUCCESS) {
        PR_ERR("%s: system init failed with %d!", "main", ret);
        return -1;
    }
    HI_U32 chip = 0;
    ret = HI_MPI_SYS_GetChipId(&chip);
    if (ret != HI_SUCCESS) {
        PR_RAW_ERR("%s: get chip id failed with %d!", "main", ret);
        return -1;
    }
    if (chip == kChipMono1 || chip == kChipMono2) {
        g_enSoundmode = AUDIO_SOUND_MODE_MONO;
    }
    SAMPLE_VIO_BT656_KAVOT();
    SAMPLE_COMM_SYS_Exit();
    return 0;
}
