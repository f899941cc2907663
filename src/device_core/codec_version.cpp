/*
 * Answers which payload codec version a link speaks and what that version implies, from one table
 * of versions keyed by link family and text. A lookup yields the table entry or none, and
 * codec_facts turns it into the caller's record, with none meaning "signs, version NULL". The TLS
 * MQTT link has a fixed version; the plain MQTT and LAN links read a setting and fall back to
 * their default when it names no settable entry. The media link matches no case and gets the NULL
 * record. The main-channel helpers pick the link from the activation URLs and copy the chosen text
 * into the description.
 */
#include "device_core/codec_version.h"

#include "base/log/log.h"
#include "base/outside_text/log_esc.h"
#include "platform/settings.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

enum class CodecFamily { Mqtt, Lan };

// One row per version: the family it belongs to, its text, whether frames carry a signature,
// whether it is the LAN session version, and whether a setting may pick it.
struct CodecEntry {
    CodecFamily family;
    const CHAR_T* ver;
    bool signs;
    bool sessions;
    bool settable; // a setting may choose it
};

// "3.2" is parsed and packed but never chosen: no setting names it.
constexpr CodecEntry kCodecTable[] = {
    {CodecFamily::Mqtt, "2.1", true, false, true}, {CodecFamily::Mqtt, "2.2", false, false, true},
    {CodecFamily::Lan, "3.1", true, false, true},  {CodecFamily::Lan, "3.2", false, false, false},
    {CodecFamily::Lan, "3.3", false, false, true}, {CodecFamily::Lan, "4.0", true, true, true},
};

constexpr const CHAR_T* kCodecMqttPlain = "2.1";
constexpr const CHAR_T* kCodecMqttTls = "2.2";
constexpr const CHAR_T* kCodecLanDefault = "4.0";

CodecFamily codec_family_of(CODEC_LINK_E link)
{
    return link == CODEC_LINK_LAN ? CodecFamily::Lan : CodecFamily::Mqtt;
}

// Linear search on both family and text, so "4.0" asked for an MQTT link is unknown.
const CodecEntry* codec_find(CodecFamily family, const CHAR_T* ver)
{
    if (ver == nullptr) {
        return nullptr;
    }
    for (const CodecEntry& e : kCodecTable) {
        if (e.family == family && std::strcmp(e.ver, ver) == 0) {
            return &e;
        }
    }
    return nullptr;
}

CODEC_VER_S codec_facts(const CodecEntry* e)
{
    // An unknown version is reported as signing, so no unrecognised text turns the signature
    // requirement off.
    if (e == nullptr) {
        return CODEC_VER_S{nullptr, TRUE, FALSE};
    }
    return CODEC_VER_S{e->ver, e->signs ? TRUE : FALSE, e->sessions ? TRUE : FALSE};
}

// The settable version the setting names, else the default.
const CodecEntry* codec_from_setting(CodecFamily family, const CHAR_T* name, const CHAR_T* dflt, bool report)
{
    // The setting is held in a std::string so the c_str passed to codec_find and the log stays
    // valid for the whole call.
    const std::string asked = plat_setting(name, dflt);
    const CodecEntry* e = codec_find(family, asked.c_str());
    // A known but unsettable entry also falls back. Example: lan.codec_version "3.2" is found but
    // not settable, so with report true one error line is written and "4.0" is used.
    if (e != nullptr && e->settable) {
        return e;
    }
    if (report) {
        PR_ERR("%s %s unknown: %s is used", name, log_esc(asked.c_str()).s, dflt);
    }
    // Every default passed here is a settable row of its family, so this does not return NULL.
    return codec_find(family, dflt);
}

} // namespace

CODEC_VER_S codec_version_of(CODEC_LINK_E link, const CHAR_T* ver)
{
    return codec_facts(codec_find(codec_family_of(link), ver));
}

CODEC_VER_S codec_version_choose(CODEC_LINK_E link)
{
    switch (link) {
    case CODEC_LINK_MQTT_TLS:
        return codec_facts(codec_find(CodecFamily::Mqtt, kCodecMqttTls));
    case CODEC_LINK_MQTT_PLAIN:
        return codec_facts(codec_from_setting(CodecFamily::Mqtt, CODEC_MQTT_SETTING, kCodecMqttPlain, false));
    case CODEC_LINK_LAN:
        return codec_facts(codec_from_setting(CodecFamily::Lan, CODEC_LAN_SETTING, kCodecLanDefault, true));
    // CODEC_LINK_MEDIA lands here: NULL version, signing, no sessions.
    default:
        return codec_facts(nullptr);
    }
}

CODEC_LINK_E codec_version_main_link(const GW_ACTV_IF_S* ai)
{
    // A non-empty TLS URL always wins over the plain link.
    return ai->mq_tls_url[0] != '\0' ? CODEC_LINK_MQTT_TLS : CODEC_LINK_MQTT_PLAIN;
}

const CHAR_T* codec_version_main_of(const GW_ACTV_IF_S* ai)
{
    return codec_version_choose(codec_version_main_link(ai)).ver;
}

BOOL_T codec_version_main_refresh(GW_DESC_IF_S* di, const GW_ACTV_IF_S* ai)
{
    const CHAR_T* ver = codec_version_main_of(ai);
    // Compared first so TRUE means the stored text really changed; snprintf bounds the copy to the
    // field and terminates it.
    if (std::strcmp(di->prtl_ver, ver) == 0) {
        return FALSE;
    }
    std::snprintf(di->prtl_ver, sizeof di->prtl_ver, "%s", ver);
    return TRUE;
}
