// The network tools' configuration files the Wi-Fi hooks write: the
// supplicant's "/etc/wpa.conf", the access point's "/etc/hostapd_none.conf"
// and the DHCP server's "/etc/udhcpd.conf". Text builders are separate from
// the writer so each file's content can be checked on its own.
#pragma once

#include "base/types.h"

#include <string>
#include <string_view>

#define WPA_CONF_PATH "/etc/wpa.conf"
#define HOSTAPD_CONF_PATH "/etc/hostapd_none.conf"
#define UDHCPD_CONF_PATH "/etc/udhcpd.conf"

// The access point's own address and the DHCP pool it hands out.
#define WIFI_AP_IP "192.168.1.1"
#define WIFI_AP_MASK "255.255.255.0"

// Setting naming the second DNS server handed out by the access point.
#define WIFI_AP_DNS2_SETTING "wifi.ap_dns2"
#define WIFI_AP_DNS2_DEFAULT "8.8.8.8"

// Station file: the SSID as hex of its bytes (no quoting to escape) and the
// passphrase as its 256-bit PSK (PBKDF2-HMAC-SHA1, SSID as salt, 4096 rounds),
// so the passphrase itself is never stored. A password of 64 hex digits is
// already a PSK. 0, or -1 (logged) for an empty or over-long SSID or a
// password that is neither 8-63 characters nor a PSK.
INT_T wifi_wpa_conf_text(std::string_view ssid, std::string_view passwd, std::string* out);

// Access-point file for channel (the value written, already 1-based). -1
// (logged) when the SSID is empty, over 32 bytes or holds a control
// character, which would start a directive of its own.
INT_T wifi_hostapd_conf_text(std::string_view ssid, INT_T channel, std::string* out);

// DHCP server file with the second DNS server from the settings.
std::string wifi_udhcpd_conf_text(VOID_T);

// Replaces the file at a device path whole, mode 0600 (it may hold a PSK).
// 0 or -1 (logged).
INT_T wifi_write_conf(const CHAR_T* device_path, const std::string& text);
