/*
 * Keeps the SDP model: fixed text fields, the negotiated audio, video, rtx and ravu codec slots,
 * and intrusive lists of candidate, media and codec records allocated with calloc.
 * ravu_p2p_rtc_sdp_init must run before the other calls, since it sets the list heads and
 * defaults, and ravu_p2p_rtc_sdp_deinit frees every record. Decode and negotiate fill the model
 * through the add, update and set functions here. Records are appended in call order, and lookups
 * by payload number take the first match.
 */
#include "base/outside_text/log_esc.h"
#include "base/util/str_util.h"
#include "p2p/p2p_clock.h"
#include "p2p/p2p_log.h"
#include "p2p/util/rand_text.h"
#include "rtc/sdp/sdp.h"
#include "rtc/sdp/sdp_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The record is zero-filled, so fields the caller does not set, such as packetization_mode, read
// as 0. On allocation failure null is returned and the list is unchanged.
template <class Record> Record* new_record(LIST_HEAD* list)
{
    auto* r = static_cast<Record*>(std::calloc(1, sizeof(Record)));
    if (r != nullptr) {
        ravu_list_add_tail(&r->link, list);
    }
    return r;
}

template <class Record> void free_records(LIST_HEAD* list)
{
    LIST_HEAD* pos = nullptr;
    LIST_HEAD* next = nullptr;
    // The safe form reads next before pos is unlinked and freed.
    ravu_list_for_each_safe(pos, next, list)
    {
        ravu_list_del(pos);
        std::free(ravu_list_entry(pos, Record, link));
    }
}

// The first record of the list with that payload type, or null.
template <class Record> Record* find_pt(LIST_HEAD* list, int pt)
{
    LIST_HEAD* pos = nullptr;
    ravu_list_for_each(pos, list)
    {
        auto* r = ravu_list_entry(pos, Record, link);
        if (r->pt == pt) {
            return r;
        }
    }
    return nullptr;
}

// Retries until the value is nonzero, because decode's ssrc_line treats 0 as an empty slot.
// Example: bytes 01 02 03 04 give 0x01020304.
uint32_t random_ssrc()
{
    uint32_t v = 0;
    while (v == 0) {
        uint8_t b[4] = {};
        ravu_p2p_misc_rand_hex(b, sizeof(b));
        v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
    return v;
}

// 2 * len may be at most 47, which limits keys to 23 bytes: 46 digits plus the zero.
constexpr int kKeyTextMax = 47;

} // namespace

// Clears the whole struct without freeing, so a model that already holds records needs deinit
// first, as decode does. ICE credentials are copied only when both are given. Defaults are audio
// sendrecv, video sendonly in plain mode, no rtx payload (pt -1) and apt -1.
int ravu_p2p_rtc_sdp_init(ravu_p2p_rtc_sdp* sdp, const char* stream_id, const char* cname,
                          const char* fingerprint, const char* ice_ufrag, const char* ice_pwd,
                          uint32_t setup_role)
{
    std::memset(sdp, 0, sizeof(*sdp));
    sdp_copy(sdp->stream_id, stream_id);
    sdp_copy(sdp->cname, cname);
    sdp_copy(sdp->fingerprint, fingerprint);
    if (ice_ufrag != nullptr && ice_pwd != nullptr) {
        sdp_copy(sdp->ice_ufrag, ice_ufrag);
        sdp_copy(sdp->ice_pwd, ice_pwd);
    }
    for (LIST_HEAD* l :
         {&sdp->candidates, &sdp->media, &sdp->audio_codecs, &sdp->video_codecs, &sdp->ravu_codecs}) {
        INIT_LIST_HEAD(l);
    }
    sdp->setup_role = setup_role;
    ravu_p2p_misc_rand_string(sdp->audio_track_id, 33);
    ravu_p2p_misc_rand_string(sdp->video_track_id, 33);
    sdp->audio_direction = RAVU_P2P_RTC_SDP_DIR_SENDRECV;
    sdp->video_mode = RAVU_P2P_RTC_SDP_VIDEO_PLAIN;
    sdp->video_direction = RAVU_P2P_RTC_SDP_DIR_SENDONLY;
    sdp->video_codec.apt = -1;
    sdp->rtx_codec.pt = -1;
    sdp->rtx_codec.apt = -1;
    sdp->in_use = 1;
    return 0;
}

// Null and repeated calls do nothing, since in_use is cleared once the lists are freed.
void ravu_p2p_rtc_sdp_deinit(ravu_p2p_rtc_sdp* sdp)
{
    if (sdp == nullptr || sdp->in_use == 0) {
        return;
    }
    free_records<ravu_p2p_rtc_sdp_candidate>(&sdp->candidates);
    free_records<ravu_p2p_rtc_sdp_media>(&sdp->media);
    free_records<ravu_p2p_rtc_sdp_audio_codec>(&sdp->audio_codecs);
    free_records<ravu_p2p_rtc_sdp_video_codec>(&sdp->video_codecs);
    free_records<ravu_p2p_rtc_sdp_ravu_codec>(&sdp->ravu_codecs);
    sdp->in_use = 0;
}

// Example: key {0x0a, 0xff} with len 2 gives "0aff"; len 0 stores an empty text.
int ravu_p2p_rtc_sdp_set_aes_key(ravu_p2p_rtc_sdp* sdp, const uint8_t* key, int len)
{
    if (len < 0 || 2 * len > kKeyTextMax || (len > 0 && key == nullptr)) {
        return -1;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
        sdp->aes_key[2 * i] = kHex[key[i] >> 4];
        sdp->aes_key[2 * i + 1] = kHex[key[i] & 0x0F];
    }
    sdp->aes_key[2 * len] = '\0';
    return 0;
}

int ravu_p2p_rtc_sdp_get_aes_key(const ravu_p2p_rtc_sdp* sdp, uint8_t* key, int len)
{
    if (len < 0 || 2 * len > kKeyTextMax || (len > 0 && key == nullptr)) {
        return -1;
    }
    // Exactly the key's digits: a longer text (cut to the buffer when read)
    // is no key of this length, not one whose head we may take.
    if (strnlen(sdp->aes_key, sizeof sdp->aes_key) != static_cast<size_t>(2 * len)) {
        return -1;
    }
    // Example: "0aff" with len 2 gives {0x0a, 0xff}. A non-hex digit returns -1, possibly after
    // earlier bytes were already written.
    for (int i = 0; i < len; ++i) {
        const int hi = hex_digit_value(sdp->aes_key[2 * i]);
        const int lo = hi < 0 ? -1 : hex_digit_value(sdp->aes_key[2 * i + 1]);
        if (lo < 0) {
            return -1;
        }
        key[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

int ravu_p2p_rtc_sdp_add_media(ravu_p2p_rtc_sdp* sdp, const char* mid, const char* type)
{
    auto* m = new_record<ravu_p2p_rtc_sdp_media>(&sdp->media);
    if (m == nullptr) {
        return -1;
    }
    sdp_copy(m->mid, mid);
    sdp_copy(m->type, type);
    return 0;
}

// Sets the type on every record with that mid, and returns 0 even when none matches.
int ravu_p2p_rtc_sdp_set_media_type(ravu_p2p_rtc_sdp* sdp, const char* mid, const char* type)
{
    LIST_HEAD* pos = nullptr;
    ravu_list_for_each(pos, &sdp->media)
    {
        auto* m = ravu_list_entry(pos, ravu_p2p_rtc_sdp_media, link);
        if (std::strcmp(m->mid, mid) == 0) {
            sdp_copy(m->type, type);
        }
    }
    return 0;
}

int ravu_p2p_rtc_sdp_add_audio_codec(ravu_p2p_rtc_sdp* sdp, const char* name, int pt, uint32_t ssrc,
                                     uint32_t clock, uint32_t channels)
{
    // Only payload type 0 is accepted; other numbers return -1 with no record. With a null name
    // the record gets PCMU, 8000 Hz and one channel, and its pt and ssrc stay 0 from the zeroed
    // allocation.
    if (pt != 0) {
        return -1;
    }
    auto* c = new_record<ravu_p2p_rtc_sdp_audio_codec>(&sdp->audio_codecs);
    if (c == nullptr) {
        return -1;
    }
    if (name == nullptr) {
        sdp_copy(c->name, "PCMU");
        c->clock = 8000;
        c->channels = 1;
        return 0;
    }
    sdp_copy(c->name, name);
    c->pt = pt;
    c->ssrc = ssrc;
    c->clock = clock;
    c->channels = channels;
    return 0;
}

int ravu_p2p_rtc_sdp_add_video_codec(ravu_p2p_rtc_sdp* sdp, const char* name, int pt, uint32_t ssrc,
                                     uint32_t clock, const char* profile_level_id)
{
    auto* c = new_record<ravu_p2p_rtc_sdp_video_codec>(&sdp->video_codecs);
    if (c == nullptr) {
        return -1;
    }
    sdp_copy(c->name, name);
    c->pt = pt;
    c->apt = -1;
    c->ssrc = ssrc;
    c->clock = clock;
    sdp_copy(c->profile_level_id, profile_level_id);
    return 0;
}

// The new record is the list's tail, so video_codecs.prev reaches it to set apt.
int ravu_p2p_rtc_sdp_add_video_rtx_codec(ravu_p2p_rtc_sdp* sdp, int apt, int pt, uint32_t ssrc,
                                         uint32_t clock)
{
    if (ravu_p2p_rtc_sdp_add_video_codec(sdp, "rtx", pt, ssrc, clock, "") != 0) {
        return -1;
    }
    ravu_list_entry(sdp->video_codecs.prev, ravu_p2p_rtc_sdp_video_codec, link)->apt = apt;
    return 0;
}

int ravu_p2p_rtc_sdp_add_ravu_codec(ravu_p2p_rtc_sdp* sdp, const char* name, int pt, int value)
{
    auto* c = new_record<ravu_p2p_rtc_sdp_ravu_codec>(&sdp->ravu_codecs);
    if (c == nullptr) {
        return -1;
    }
    sdp_copy(c->name, name);
    c->pt = pt;
    c->value = value;
    return 0;
}

// A duplicate line returns 0 without a second record; each new record is stamped with the current
// time in ms.
int ravu_p2p_rtc_sdp_add_candidate(ravu_p2p_rtc_sdp* sdp, const char* line)
{
    LIST_HEAD* pos = nullptr;
    ravu_list_for_each(pos, &sdp->candidates)
    {
        if (std::strcmp(ravu_list_entry(pos, ravu_p2p_rtc_sdp_candidate, link)->line, line) == 0) {
            return 0;
        }
    }
    auto* c = new_record<ravu_p2p_rtc_sdp_candidate>(&sdp->candidates);
    if (c == nullptr) {
        return -1;
    }
    sdp_copy(c->line, line);
    c->time_ms = ravu_p2p_misc_get_current_time_ms();
    return 0;
}

// Updates the first record with pt. A clock that is not a number stores 0; channels that are
// missing or not a number up to 255 store 1. Example: "opus", "48000", "2" stores clock 48000 and
// 2 channels.
int ravu_p2p_rtc_sdp_update_audio_codec(ravu_p2p_rtc_sdp* sdp, int pt, const char* name, const char* clock,
                                        const char* channels)
{
    ravu_p2p_log_debug("update audio codec: pt = %d, codec = %s, %s, %s\n", pt, log_esc(name).s,
                       log_esc(clock).s, log_esc(channels == nullptr ? "" : channels).s);
    auto* c = find_pt<ravu_p2p_rtc_sdp_audio_codec>(&sdp->audio_codecs, pt);
    if (c == nullptr) {
        return -1;
    }
    uint32_t v = 0;
    sdp_copy(c->name, name);
    c->clock = sdp_number(clock, 0xFFFFFFFFu, &v) ? v : 0;
    c->channels = (channels != nullptr && sdp_number(channels, 255, &v)) ? v : 1;
    return 0;
}

int ravu_p2p_rtc_sdp_update_video_codec(ravu_p2p_rtc_sdp* sdp, int pt, const char* name, const char* clock)
{
    ravu_p2p_log_debug("update video codec: pt = %d, codec = %s, %s\n", pt, log_esc(name).s,
                       log_esc(clock).s);
    auto* c = find_pt<ravu_p2p_rtc_sdp_video_codec>(&sdp->video_codecs, pt);
    if (c == nullptr) {
        return -1;
    }
    uint32_t v = 0;
    sdp_copy(c->name, name);
    c->clock = sdp_number(clock, 0xFFFFFFFFu, &v) ? v : 0;
    return 0;
}

// With media_from_peer zero, the three media records audio0, video0 and ravu0 and the key are set
// up. In both cases fresh SSRCs and the local codec list are made: PCMU 0, H264 96, rtx 97
// repairing 96, and AES/KCP 6001. A failure returns -1 and keeps the records added so far.
int ravu_p2p_rtc_sdp_set_local_media(ravu_p2p_rtc_sdp* sdp, int media_from_peer, const uint8_t* aes_key,
                                     int key_len)
{
    if (media_from_peer == 0) {
        if (ravu_p2p_rtc_sdp_add_media(sdp, "audio0", "audio") != 0 ||
            ravu_p2p_rtc_sdp_add_media(sdp, "video0", "video") != 0 ||
            ravu_p2p_rtc_sdp_add_media(sdp, "ravu0", "ravu") != 0 ||
            ravu_p2p_rtc_sdp_set_aes_key(sdp, aes_key, key_len) != 0) {
            return -1;
        }
    }
    // The SSRCs go into both the slots and the records, so negotiation copying from either one
    // gets the same numbers.
    sdp->audio_codec.ssrc = random_ssrc();
    sdp->video_codec.ssrc = random_ssrc();
    sdp->rtx_codec.ssrc = random_ssrc();
    if (ravu_p2p_rtc_sdp_add_audio_codec(sdp, "PCMU", 0, sdp->audio_codec.ssrc, 8000, 1) != 0 ||
        ravu_p2p_rtc_sdp_add_video_codec(sdp, "H264", 96, sdp->video_codec.ssrc, 90000, "42001f") != 0 ||
        ravu_p2p_rtc_sdp_add_video_rtx_codec(sdp, 96, 97, sdp->rtx_codec.ssrc, 90000) != 0 ||
        ravu_p2p_rtc_sdp_add_ravu_codec(sdp, "AES/KCP", 6001, 3) != 0) {
        return -1;
    }
    return 0;
}
