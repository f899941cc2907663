#include "app/controller/controller_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/controller/app_state.h"
#include "app/controller/controller_hooks.h"
#include "app/controller/doorbell_picture.h"
#include "app/controller/intercom_report.h"
#include "app/controller/order_queue.h"
#include "app/media/osd_overlay.h"
#include "app/media/video_para.h"
#include "app/serial/serial_link.h"
#include "app/serial/serial_port.h"
#include "app/serial/server_time.h"
#include "base/log/log.h"
#include "base/sys/system.h"
#include "capture/sample_comm.h"
#include "platform/shell_runner.h"
#include "platform/thread_name.h"

namespace
{

constexpr INT_T kTickMs = 10;
constexpr std::chrono::milliseconds kTick{kTickMs};
// Longest sleep of the tick thread with nothing due. The serial thread waits
// for a byte or a wake-up with no limit: orders, expiries and the stop wake it.
constexpr INT_T kIdleWaitMs = 1000;
constexpr INT_T kNoLimit = -1;
// A port that cannot be opened (a board whose UART node is late, a host run
// whose simulator is not up yet) is tried again after a pause that doubles
// from the first to the longest: no busy retries, and a late port is still
// taken within two seconds.
constexpr std::chrono::milliseconds kPortRetryFirst{100};
constexpr std::chrono::milliseconds kPortRetryLongest{1600};
constexpr uint16_t kDoorOpenRestart = 30;
constexpr uint16_t kUnlockTicksPerUnit = 50;
constexpr uint16_t kBusyTicks = 200;
constexpr uint32_t kMinutesPerTimeFrame = 60;
// Kind handed to the reset callback for a reset asked for by the controller.
constexpr INT_T kResetFromController = 0;

struct LoopCtl {
    std::mutex lock; // start and stop of the two threads
    std::thread serial;
    std::thread tick;
    std::atomic<bool> run{true};
    std::atomic<bool> tick_stop{false};
    std::atomic<bool> in_passes{false};
    std::atomic<std::thread::id> serial_id{};
    std::atomic<const CONTROLLER_ACTIONS_S*> actions{nullptr};
    CONTROLLER_ACTIONS_S custom{};
    // The tick thread's count (app_timer.h): every tick up to tick_base is
    // taken. Timer sets from outside hold tick_lock while they take the
    // ticks passed and store, then wake the tick thread through tick_cv.
    std::mutex tick_lock;
    std::condition_variable tick_cv;
    std::chrono::steady_clock::time_point tick_base{};
    bool ticking = false;
    std::atomic<uint64_t> tick_turns{0};
    // Ends the serial thread's wait on the port: a timer expired, an order
    // was queued or the loop is stopping.
    int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<uint64_t> serial_turns{0};
    std::atomic<INT_T> idle_wait_ms{kIdleWaitMs};
    std::atomic<INT_T> serial_wait_ms{kNoLimit};
    // The closed port's next try and the pause after it (zero: not failed
    // since it was last open). The serial thread's own.
    std::chrono::steady_clock::time_point port_try_at{};
    std::chrono::milliseconds port_pause{0};
    std::atomic<uint64_t> port_tries{0};
};
LoopCtl s_loop;

void RequestIdr()
{
    SAMPLE_COMM_VENC_RequestIDRAll();
}

const CONTROLLER_ACTIONS_S kRealActions = {SetVideoPara, RequestIdr, StartCapturePictureThread,
                                           StartSendImageThread, SendTalkOrder};

const CONTROLLER_ACTIONS_S& Act()
{
    const CONTROLLER_ACTIONS_S* a = s_loop.actions.load();
    return a != nullptr ? *a : kRealActions;
}

void SendOrder(BYTE_T cmd, BYTE_T a, BYTE_T b, BYTE_T c)
{
    if (cmd == ORDER_UNLOCK_DOOR && a <= 1) {
        AppState().LastUnlockDoor = a;
    }
    Act().send_order(cmd, a, b, c);
}

// The door a station's unlock report is about: the one it was last ordered to
// open, or with no order yet the door in use.
BYTE_T ReportedUnlockDoor()
{
    const APP_STATE_S& s = AppState();
    const BYTE_T last = s.LastUnlockDoor.load();
    return last != APP_DOOR_NONE ? last : s.gCurrentDoor.load();
}

// The Talking slot counts as on screen between two blinks too.
bool TalkingActive()
{
    return OSD_SlotActive(OSD_SLOT_TALKING);
}

void WifiFromStatus(BYTE_T enable)
{
    APP_STATE_S& s = AppState();
    if (s.ConnectType.load() != 0) {
        return;
    }
    if (enable == 1 && s.gFlagWifiStatus.load() == 0) {
        // Can take seconds (the station start sleeps); frames and orders wait.
        std::lock_guard<std::mutex> lk(s.NetDetlock);
        PR_RAW_NOTICE("Enable Wifi");
        s.gFlagWifiStatus = 1;
        CtrlHookWifiStart(s.WifiMode.load());
    } else if (enable == 0 && s.gFlagWifiStatus.load() == 1) {
        std::lock_guard<std::mutex> lk(s.NetDetlock);
        PR_RAW_NOTICE("Disable Wifi");
        for (const char* prog : {"hostapd", "udhcpd", "wpa_supplicant"}) {
            plat_shell_run({"killall", prog});
        }
        s.LedStatus = 1;
        s.gFlagWifiStatus = 0;
    }
}

void HandleStatus(const BYTE_T* d)
{
    APP_STATE_S& s = AppState();
    s.fmtVal = d[1];
    s.gFlagMonitorTakeup = d[2];
    s.gFlagWifiEnable = static_cast<BYTE_T>(d[6] & 0x0F);
    WifiFromStatus(s.gFlagWifiEnable.load());

    if (TalkingActive()) {
        if (d[2] == 0 && s.gFlagOtherTakeup.load() == 0) {
            ClearUnlockOSD(OSD_SLOT_TALKING);
        }
    } else if (d[2] == 1) {
        AttachUnlockOSD(OSD_SLOT_TALKING, OSD_REFRESH_TICKS, OSD_TIMER_IDLE);
    }

    const BYTE_T fmt = s.fmtVal.load();
    const VIDEO_FORMAT_S* f = VideoFormatByCode(fmt);
    if (fmt != s.old_fmtVal.load() && f != nullptr) {
        Act().set_video_para(f->height, f->width);
        s.old_fmtVal = fmt;
    }
}

void HandleDoorOpen(BYTE_T flag)
{
    if (flag == 0) {
        return;
    }
    std::atomic<uint16_t>& t = AppState().DoorOpenWaitTimer;
    uint16_t v = t.load();
    // Only a running wait is restarted; one that ended or never began stays so.
    while (v != 0 && v != APP_TIMER_IDLE && !t.compare_exchange_weak(v, kDoorOpenRestart)) {
    }
}

void Dispatch(const BYTE_T* d)
{
    APP_STATE_S& s = AppState();
    const BYTE_T seq = static_cast<BYTE_T>(d[8] & 0x0F);
    switch (d[0]) {
    case CTRL_CMD_QUERY:
        SendOrder(ORDER_STATUS_REPLY, s.ConnectType.load(), s.LedStatus.load(), seq);
        break;
    case CTRL_CMD_RESET:
        CtrlHookResetSystem(kResetFromController);
        break;
    case CTRL_CMD_CALL:
        // Only the two doors ring; any other number is refused before it
        // becomes the current door.
        if (d[1] > 1) {
            PR_ERR("call from door %u refused: doors are 0 and 1", d[1]);
            break;
        }
        Act().start_send_image();
        s.gCurrentDoor = d[1];
        SendOrder(ORDER_CALL_ACK, d[1], 0, seq);
        PR_RAW_NOTICE("Push Call OK");
        break;
    case CTRL_CMD_UNLOCKED:
        PR_RAW_NOTICE("Door Unlock OK");
        // At most 0xEF x 50 = 11950 ticks: positive as signed 16 bits.
        s.gUnlockTimer = static_cast<uint16_t>(d[1] * kUnlockTicksPerUnit);
        // A door opened at the station itself had no order that reported it
        // unlocked; one already shown open (by its order, or an earlier
        // report whose time the station now restarts) is not reported again.
        // The timer's end reports it locked again.
        if (d[1] != 0) {
            s.UnlockTicks = static_cast<uint16_t>(d[1] * kUnlockTicksPerUnit);
            ReportDoorLockChange(ReportedUnlockDoor(), TRUE);
        }
        break;
    case CTRL_CMD_GATE_UNLOCKED:
        PR_RAW_NOTICE("Gate Unlock OK");
        break;
    case CTRL_CMD_BUSY:
        AttachUnlockOSD(OSD_SLOT_LINEBUSY, 0, kBusyTicks);
        SendOrder(ORDER_BUSY_ACK, 0, 0, seq);
        break;
    case CTRL_CMD_MONITOR_RELEASED:
        s.gFlagMonitorTakeup = 0;
        if (s.gFlagOtherTakeup.load() == 0) {
            ClearUnlockOSD(OSD_SLOT_TALKING);
        }
        break;
    case CTRL_CMD_DOOR_OPEN:
        HandleDoorOpen(d[1]);
        break;
    case CTRL_CMD_STATUS:
        HandleStatus(d);
        break;
    case CTRL_CMD_SNAPSHOT:
        Act().start_capture_picture();
        SendOrder(ORDER_SNAPSHOT_ACK, s.gCurrentDoor.load(), 0, seq);
        ResponedDoorbell(s.gCurrentDoor.load(), 0);
        break;
    case CTRL_CMD_RINGING_OVER:
        if (s.gFlagOtherTakeup.load() == 0) {
            ResponedDoorbell(0, 1);
            ResponedDoorbell(1, 1);
        }
        break;
    case CTRL_CMD_TIME_REQUEST:
        SendServerTime();
        break;
    case CTRL_CMD_AUDIO:
        CtrlHookAudioSwitch(d[1] != 0 ? 1 : 0);
        break;
    case CTRL_CMD_SSID_REQUEST:
        SendSSID(s.DeviceState.WifiSSID[0].load(), s.DeviceState.WifiSSID[1].load());
        break;
    default:
        break; // not for the bridge
    }
}

void SendQueuedOrders()
{
    ORDER_MSG_S msg;
    while (OrderQueueTake(&msg) == OPRT_OK) {
        SendOrder(msg.mtext[0], msg.mtext[1], msg.mtext[2], msg.mtext[3]);
    }
}

// Takes every whole tick passed since tick_base at once; an expiry wakes the
// serial thread, which acts on it. Under tick_lock.
void TakeTicksLocked()
{
    const auto now = std::chrono::steady_clock::now();
    if (!s_loop.ticking || now < s_loop.tick_base) {
        return;
    }
    const auto ticks = static_cast<uint32_t>((now - s_loop.tick_base) / kTick);
    if (ticks == 0) {
        return;
    }
    s_loop.tick_base += ticks * kTick;
    APP_STATE_S& s = AppState();
    bool expired = OSD_TimerTickBy(ticks);
    for (AppTimer* t : {&s.DoorOpenWaitTimer, &s.gUnlockTimer, &s.gAutoSyncDateTimeTimer}) {
        expired = AppTimerCountDownBy(*t, ticks) || expired;
    }
    if (expired) {
        ControllerLoopWake();
    }
}

// Ticks until the earliest running timer is due, 0 when none runs.
uint32_t NextDueTicks()
{
    APP_STATE_S& s = AppState();
    uint32_t next = OSD_TimerNextDue();
    for (const AppTimer* t : {&s.DoorOpenWaitTimer, &s.gUnlockTimer, &s.gAutoSyncDateTimeTimer}) {
        const uint32_t left = AppTimerLeft(*t);
        if (left != 0 && (next == 0 || left < next)) {
            next = left;
        }
    }
    return next;
}

void DrainWake()
{
    uint64_t n = 0;
    while (read(s_loop.wake_fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
    }
}

// Polls the wake-up alone until the deadline: orders, expiries and the stop
// end it early.
void WaitForWake(std::chrono::steady_clock::time_point until)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return;
    }
    struct pollfd p {
        s_loop.wake_fd, POLLIN, 0
    };
    poll(&p, 1, static_cast<int>(left.count()));
}

// With the port closed: a try when it is due, else a sleep until it is. The
// first failure is logged, then only the port's coming up.
void TryPort()
{
    const auto now = std::chrono::steady_clock::now();
    if (now < s_loop.port_try_at) {
        WaitForWake(s_loop.port_try_at);
        return;
    }
    ++s_loop.port_tries;
    if (TalkInit() == OPRT_OK) {
        if (s_loop.port_pause.count() != 0) {
            PR_NOTICE("controller link: %s open", UartPath[UART_TALK_PORT]);
        }
        s_loop.port_pause = std::chrono::milliseconds(0);
        // The start order went nowhere while the port was closed.
        const APP_STATE_S& st = AppState();
        SendOrder(ORDER_BRIDGE_STARTED, st.ConnectType.load(), st.LedStatus.load(), 0);
        return;
    }
    if (s_loop.port_pause.count() == 0) {
        const int why = errno;
        PR_ERR("controller link: %s cannot be opened (%s); trying again until it can",
               UartPath[UART_TALK_PORT], strerror(why));
        s_loop.port_pause = kPortRetryFirst;
    } else {
        s_loop.port_pause = std::min(s_loop.port_pause * 2, kPortRetryLongest);
    }
    s_loop.port_try_at = now + s_loop.port_pause;
    WaitForWake(s_loop.port_try_at);
}

// The line hung up: closed, logged once, and handed to the tries of TryPort
// (silent until it opens), since a hung-up port reports itself at once on
// every wait and would keep the thread busy.
void DropHungUpPort()
{
    TalkClose();
    PR_ERR("controller link: %s hung up; trying again until it is back", UartPath[UART_TALK_PORT]);
    s_loop.port_pause = kPortRetryFirst;
    s_loop.port_try_at = std::chrono::steady_clock::now() + kPortRetryFirst;
}

void ReceiveFrames()
{
    if (!SerialIsOpen(UART_TALK_PORT)) {
        TryPort();
        return;
    }
    // Nothing else for this thread to do until a byte, a wake-up or the cap.
    if (!SerialWaitInputOrWake(UART_TALK_PORT, s_loop.wake_fd, s_loop.serial_wait_ms.load())) {
        return;
    }
    BYTE_T byte;
    BYTE_T frame[SERIAL_FRAME_LEN];
    INT_T got = 0;
    while ((got = SerialRead(UART_TALK_PORT, &byte)) == 0) {
        uart0_isr(UART_TALK_PORT, byte);
        // Each frame is handled as it completes, so the ring never fills.
        while (ReadComData(frame, UART_TALK_PORT) == 1) {
            ControllerHandleFrame(frame);
        }
    }
    if (got == SERIAL_READ_GONE) {
        DropHungUpPort();
    }
}

void ThreadStart()
{
    APP_STATE_S& s = AppState();
    OrderQueueOpen();
    s.DoorOpenWaitTimer = APP_TIMER_IDLE;
    s.gUnlockTimer = APP_TIMER_IDLE;
    s.UnlockOSDTimer = APP_TIMER_IDLE;
    s.RefreshOSDTimer = APP_TIMER_IDLE;
    s.gAutoSyncDateTimeTimer = APP_MINUTE_TICKS;
    // Orders queued before this start (before a crash or restart) are stale: an
    // unlock long after it was asked for must not happen.
    OrderQueueDropStale();
    s_loop.port_pause = std::chrono::milliseconds(0);
    s_loop.port_try_at = {};
    SendOrder(ORDER_BRIDGE_STARTED, s.ConnectType.load(), s.LedStatus.load(), 0);
    std::lock_guard<std::mutex> lk(s_loop.lock);
    if (!s_loop.tick.joinable()) {
        s_loop.tick_stop = false;
        s_loop.tick = std::thread(TimeTaskThread, static_cast<VOID_T*>(&s_loop.tick_stop));
    }
}

void StopTick()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(s_loop.lock);
        s_loop.tick_stop = true;
        t = std::move(s_loop.tick);
    }
    {
        std::lock_guard<std::mutex> tick(s_loop.tick_lock);
    }
    s_loop.tick_cv.notify_all();
    if (t.joinable()) {
        t.join();
    }
}

} // namespace

VOID_T ControllerSetActions(const CONTROLLER_ACTIONS_S* actions)
{
    if (actions == nullptr) {
        s_loop.actions = nullptr;
        return;
    }
    s_loop.custom = *actions;
    s_loop.actions = &s_loop.custom;
}

VOID_T ControllerTimerPass(VOID_T)
{
    APP_STATE_S& s = AppState();
    if (AppTimerTakeExpired(s.DoorOpenWaitTimer)) {
        s.VideoEnable = 1;
        SAMPLE_COMM_WakeCapture();
        Act().request_idr();
    }
    uint16_t zero = 0;
    if (s.gAutoSyncDateTimeTimer.compare_exchange_strong(zero, APP_MINUTE_TICKS)) {
        if (++s.gAutoSyncDateTimeIndex % kMinutesPerTimeFrame == 0) {
            SendServerTime();
        }
    }
    if (AppTimerTakeExpired(s.gUnlockTimer)) {
        // Each door shown open is shown locked once; one never shown open
        // has nothing to report.
        ReportDoorLockChange(0, FALSE);
        ReportDoorLockChange(1, FALSE);
    }
    OSD_TimerPass();
}

VOID_T ControllerHandleFrame(const BYTE_T frame[12])
{
    if (frame != nullptr) {
        Dispatch(frame + 1);
    }
}

VOID_T* ProcessTalkData(VOID_T* /*arg*/)
{
    plat_thread_name("ctrl_serial");
    s_loop.serial_id = std::this_thread::get_id();
    ThreadStart();
    s_loop.in_passes = true;
    while (s_loop.run.load()) {
        ++s_loop.serial_turns;
        // Before the pass: a wake-up for what this pass misses ends the wait.
        DrainWake();
        ControllerTimerPass();
        SendQueuedOrders();
        ReceiveFrames();
    }
    s_loop.in_passes = false;
    s_loop.serial_id = std::thread::id();
    return reinterpret_cast<VOID_T*>(1);
}

VOID_T* TimeTaskThread(VOID_T* arg)
{
    plat_thread_name("ctrl_tick");
    const auto* stop = static_cast<const std::atomic<bool>*>(arg);
    std::unique_lock<std::mutex> lk(s_loop.tick_lock);
    // Ticks fall on whole steps from here, so the time a turn takes never
    // slows the timers.
    s_loop.tick_base = std::chrono::steady_clock::now();
    s_loop.ticking = true;
    while (stop == nullptr || !stop->load()) {
        ++s_loop.tick_turns;
        TakeTicksLocked();
        // Asleep until the earliest timer is due; a set from outside wakes it.
        const uint32_t next = NextDueTicks();
        const auto until = next != 0 ? s_loop.tick_base + next * kTick
                                     : std::chrono::steady_clock::now() +
                                           std::chrono::milliseconds(s_loop.idle_wait_ms.load());
        s_loop.tick_cv.wait_until(lk, until);
    }
    s_loop.ticking = false;
    return nullptr;
}

void AppTimerSetBegin()
{
    s_loop.tick_lock.lock();
    TakeTicksLocked();
}

void AppTimerSetEnd()
{
    s_loop.tick_lock.unlock();
    s_loop.tick_cv.notify_all();
}

VOID_T ControllerLoopWake(VOID_T)
{
    const uint64_t one = 1;
    if (write(s_loop.wake_fd, &one, sizeof one) < 0 && errno != EAGAIN) {
        PR_ERR("controller loop not woken: %s", strerror(errno));
    }
}

uint64_t ControllerTickTurns(VOID_T)
{
    return s_loop.tick_turns.load();
}

uint64_t ControllerSerialTurns(VOID_T)
{
    return s_loop.serial_turns.load();
}

uint64_t ControllerPortTries(VOID_T)
{
    return s_loop.port_tries.load();
}

VOID_T ControllerSetIdleWaitMs(INT_T ms)
{
    s_loop.idle_wait_ms = ms > 0 ? ms : kIdleWaitMs;
    s_loop.serial_wait_ms = ms > 0 ? ms : kNoLimit;
}

OPERATE_RET ControllerLoopStart(VOID_T)
{
    std::lock_guard<std::mutex> lk(s_loop.lock);
    if (s_loop.serial.joinable()) {
        return OPRT_COM_ERROR;
    }
    s_loop.run = true;
    s_loop.serial = std::thread(ProcessTalkData, nullptr);
    return OPRT_OK;
}

VOID_T ControllerLoopStop(VOID_T)
{
    s_loop.run = false;
    ControllerLoopWake();
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(s_loop.lock);
        t = std::move(s_loop.serial);
    }
    if (t.joinable()) {
        t.join();
    }
    StopTick();
}

BOOL_T ControllerLoopRunning(VOID_T)
{
    return s_loop.in_passes.load() ? TRUE : FALSE;
}

BOOL_T ControllerLoopOnThread(VOID_T)
{
    return s_loop.serial_id.load() == std::this_thread::get_id() ? TRUE : FALSE;
}
