// The network service: which link the device uses (wired "eth0" or Wi-Fi
// "wlan0"), the stored station credentials, the access point's start, and the
// network thread that switches after five passes of the opposite link state.
// The Wi-Fi hardware hooks (wifi_hwl_hooks.h) are built over it.
#pragma once

#include "base/types.h"

#include <string>
#include <string_view>
#include <vector>

#define NET_CHANGE_MARKER "/Netchange"
// Passes of the opposite link state before a switch is the count passing this.
#define NET_SWITCH_PASSES 4

// What the service waits on and reads, so tests run its steps without
// waiting. An entry left NULL keeps the real one.
typedef struct {
    VOID_T (*sleep_ms)(UINT_T ms);
    INT_T (*wired_link)(VOID_T); // 1 carrier, 0 none, -1 unknown
} NET_SEAMS_S;

// NULL restores the real ones.
VOID_T NetSetSeams(const NET_SEAMS_S* seams);
VOID_T NetSleepMs(UINT_T ms);
// The wired port's carrier as the service reads it: 1, 0 none, -1 unknown.
INT_T NetWiredLink(VOID_T);

// Runs a tool's argument vector, logged first as "Exec Cmd:...". Output as
// plat_shell_run; background starts the program without waiting.
INT_T NetExec(const std::vector<std::string>& argv, std::string* output = nullptr, BOOL_T background = FALSE);

// Station credentials, at most 127 characters each.
VOID_T SaveWifiInfo(const CHAR_T* ssid, const CHAR_T* passwd);
std::string NetStaSsid(VOID_T);
std::string NetStaPwd(VOID_T);
VOID_T NetSetApSsid(std::string_view ssid);

// 1 when "iwconfig wlan0" shows a non-empty quoted ESSID, else 0.
INT_T GetWifiConnectStatus(VOID_T);
// With a stored SSID: the switch marker, a pause, and Wi-Fi as the link.
VOID_T LoadWifiInfo(VOID_T);
VOID_T StartSTA(VOID_T);
// Writes the access point's files for ssid on channel (1-based, as written)
// and starts its address, DHCP server and daemon; WifiMode becomes 3. 0, or
// -1 (logged, nothing started) when a file is refused or cannot be written.
INT_T NetApBringUp(std::string_view ssid, INT_T channel);
// The access point with the stored SSID on channel 1.
INT_T StartAP(VOID_T);
// Creates the empty switch marker.
VOID_T NetMarkChange(VOID_T);

// One pass of the network thread over the pass counter (NetDetlock held
// inside); also runs a pending Wi-Fi start.
VOID_T NetStatusDetPass(INT_T* count);
// Starts the network thread (first pass after 10 s); stop ends it at its next
// wait. Start twice is refused (-1).
INT_T NetStatusDetStart(VOID_T);
VOID_T NetStatusDetStop(VOID_T);

// The controller's Wi-Fi start (2 station, 3 access point): handed to the
// network thread, the latest request winning, and returns at once.
VOID_T NetRequestWifiStart(BYTE_T wifi_mode);

// Back to a fresh boot's state (tests).
VOID_T NetServiceReset(VOID_T);
