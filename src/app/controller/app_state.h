// The intercom application's shared state: the timers of the controller loop,
// the line and door flags, the input format, the live-video hold and the
// network mode. One control block, reached through RAVU_APP_State(); written by
// the serial thread, the tick thread, data-point handlers and transfer events,
// so every field another thread reads is an atomic. NetDetlock serialises the
// Wi-Fi start and stop with the network thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/controller/app_timer.h"
#include "app/controller/led_word.h"
#include "base/types.h"

// Reload of the one-minute timer (10 ms ticks).
#define APP_MINUTE_TICKS 6000
// Format code not yet applied.
#define APP_FMT_NONE 255
#define APP_DOOR_NONE 255
// Unlock time of a command's opening before the station reported one: 5 s.
#define APP_UNLOCK_TICKS 500

typedef struct {
    std::atomic<BYTE_T> Eth0State;
    std::atomic<BYTE_T> ConnectNtsState;
    std::atomic<INT_T> SendComDataQueueID;       // second queue, never used
    std::atomic<INT_T> SendCodingComDataQueueID; // the order queue
    std::atomic<INT_T> UpdateEncoderQueueID;
    std::atomic<BYTE_T> WifiSSID[2]; // Wi-Fi MAC bytes 4 and 5
} DEVICE_STATE_S;

typedef struct {
    // Timers (app_timer.h).
    AppTimer DoorOpenWaitTimer;                   // live video held back
    AppTimer gUnlockTimer;                        // door-unlock display
    AppTimer gAutoSyncDateTimeTimer;              // one minute
    AppTimer UnlockOSDTimer;                      // spare, kept idle
    AppTimer RefreshOSDTimer;                     // spare, kept idle
    std::atomic<uint32_t> gAutoSyncDateTimeIndex; // minutes elapsed

    std::atomic<BYTE_T> gCurrentDoor; // door or channel in use, 0 or 1 for the doors
    // Door of the last unlock order sent to the station, APP_DOOR_NONE before
    // the first: a station's unlock report names no door.
    std::atomic<BYTE_T> LastUnlockDoor;
    // Length of the station's last reported opening (ticks), APP_UNLOCK_TICKS
    // before its first: the unlock time a command's opening starts with.
    std::atomic<uint16_t> UnlockTicks;
    // Per door, whether the last report of its lock state to the cloud and the
    // LAN said unlocked: only a change is reported, so every opening is
    // followed by one closing. DoorReportLock keeps a change and its report in
    // one order across the data-point and serial threads.
    std::atomic<BYTE_T> DoorReportedOpen[2];
    std::mutex DoorReportLock;
    std::atomic<BYTE_T> fmtVal;     // input format from the controller
    std::atomic<BYTE_T> old_fmtVal; // the format last applied
    std::atomic<BYTE_T> gFlagMonitorTakeup;
    std::atomic<BYTE_T> gFlagOtherTakeup; // a phone is talking
    std::atomic<BYTE_T> gFlagWifiEnable;
    std::atomic<BYTE_T> gFlagWifiStatus; // Wi-Fi started by the controller loop
    std::atomic<BYTE_T> VideoEnable;     // live video goes to the ring
    std::atomic<int8_t> OnlineNum;       // live viewers
    LedWord ConnectType;                 // 1 wired, 0 Wi-Fi
    LedWord LedStatus;
    std::atomic<BYTE_T> WifiMode; // 2 station, 3 access point
    DEVICE_STATE_S DeviceState;
    std::mutex NetDetlock;
} APP_STATE_S;

APP_STATE_S* RAVU_APP_State(VOID_T);
// The same block, for code that reads it often.
inline APP_STATE_S& AppState()
{
    return *RAVU_APP_State();
}

// Back to the values of a fresh boot (start-up, and tests between cases).
VOID_T RAVU_APP_State_Reset(VOID_T);
// Lets a ring read that comes after none within the capture's rest window
// wake the resting capture (RAVU_APP_Frames_Wanted); at the ring's set-up.
VOID_T RAVU_APP_Wake_Capture_On_Read(VOID_T);
