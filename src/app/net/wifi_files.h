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

// The access point's own address (default) and its mask; the DHCP pool is
// .20 to .254 of its /24.
#define WIFI_AP_IP "192.168.1.1"
#define WIFI_AP_MASK "255.255.255.0"
// Setting that moves the access point's /24 (tests put it in a documentation
// range); it must be an IPv4 address ending in .1, else the default is used.
#define WIFI_AP_IP_SETTING "wifi.ap_ip"

// The access point's address in use.
std::string wifi_ap_ip(VOID_T);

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
