/*
 * Settles codecs, directions and media between a local model and a decoded remote one. When the
 * remote text is an offer, the local side first takes its key and media list and narrows each
 * direction to what the peer allows. Both sides' negotiated audio and video slots are then filled
 * from the first matching record pair, and the ravu slots get fixed values. Local list order sets
 * preference, and the remote's payload numbers are used on both sides.
 */
#include "p2p/p2p_log.h"
#include "rtc/sdp/sdp.h"
#include "rtc/sdp/sdp_text.h"

#include <cstring>

namespace
{

constexpr size_t kNameLen = 32;
constexpr int kRavuPt = 6001;
constexpr int kRavuValue = 3;
constexpr int kModeNonInterleaved = 1;

// Names are compared over at most kNameLen characters.
bool same_name(const char* a, const char* b)
{
    return std::strncmp(a, b, kNameLen) == 0;
}

// The direction the peer's direction allows us: its send is our receive.
uint32_t reverse(uint32_t direction)
{
    const uint32_t send = direction & RAVU_P2P_RTC_SDP_DIR_SENDONLY;
    const uint32_t recv = direction & RAVU_P2P_RTC_SDP_DIR_RECVONLY;
    return (send != 0 ? uint32_t{RAVU_P2P_RTC_SDP_DIR_RECVONLY} : 0u) |
           (recv != 0 ? uint32_t{RAVU_P2P_RTC_SDP_DIR_SENDONLY} : 0u);
}

// Local records are tried in list order against every remote one, and the first pair with equal
// name, clock and channels wins; both sides take the remote's payload number. With no match,
// audio_codec keeps its earlier values.
void negotiate_audio(ravu_p2p_rtc_sdp* local, ravu_p2p_rtc_sdp* remote)
{
    LIST_HEAD* lp = nullptr;
    ravu_list_for_each(lp, &local->audio_codecs)
    {
        const auto* l = sdp_entry<ravu_p2p_rtc_sdp_audio_codec>(lp);
        LIST_HEAD* rp = nullptr;
        ravu_list_for_each(rp, &remote->audio_codecs)
        {
            const auto* r = sdp_entry<ravu_p2p_rtc_sdp_audio_codec>(rp);
            if (!same_name(l->name, r->name) || l->clock != r->clock || l->channels != r->channels) {
                continue;
            }
            local->audio_codec.pt = r->pt;
            sdp_copy(local->audio_codec.name, l->name);
            local->audio_codec.clock = l->clock;
            local->audio_codec.channels = l->channels;
            local->audio_codec.ssrc = l->ssrc;
            remote->audio_codec.pt = r->pt;
            sdp_copy(remote->audio_codec.name, r->name);
            remote->audio_codec.clock = r->clock;
            remote->audio_codec.channels = r->channels;
            return;
        }
    }
}

// The remote record for a local one: the first with the same name and clock,
// but an H.264 entry in packetization mode 1 before any other, since the
// device sends FU-A and STAP-A packets, which mode 0 forbids.
const ravu_p2p_rtc_sdp_video_codec* remote_video_match(const ravu_p2p_rtc_sdp_video_codec* l,
                                                       ravu_p2p_rtc_sdp* remote)
{
    const ravu_p2p_rtc_sdp_video_codec* first = nullptr;
    LIST_HEAD* rp = nullptr;
    ravu_list_for_each(rp, &remote->video_codecs)
    {
        const auto* r = sdp_entry<ravu_p2p_rtc_sdp_video_codec>(rp);
        if (!same_name(l->name, r->name) || l->clock != r->clock) {
            continue;
        }
        if (first == nullptr) {
            first = r;
        }
        if (std::strcmp(l->name, "H264") != 0 || r->packetization_mode == kModeNonInterleaved) {
            return r;
        }
    }
    return first;
}

// The first local record with any remote match wins; the local list puts H264 before rtx. Example:
// remote 96 H264 mode 0, 102 H264 mode 1 and 103 rtx apt 102 give pt 102 on both sides and rtx 103
// repairing 102.
void negotiate_video(ravu_p2p_rtc_sdp* local, ravu_p2p_rtc_sdp* remote)
{
    LIST_HEAD* lp = nullptr;
    const ravu_p2p_rtc_sdp_video_codec* l = nullptr;
    const ravu_p2p_rtc_sdp_video_codec* r = nullptr;
    ravu_list_for_each(lp, &local->video_codecs)
    {
        l = sdp_entry<ravu_p2p_rtc_sdp_video_codec>(lp);
        r = remote_video_match(l, remote);
        if (r != nullptr) {
            break;
        }
    }
    if (r == nullptr) {
        return;
    }
    ravu_p2p_rtc_sdp_video_codec& lc = local->video_codec;
    lc.pt = r->pt;
    lc.clock = l->clock;
    lc.ssrc = l->ssrc;
    sdp_copy(lc.profile_level_id, l->profile_level_id);
    sdp_copy(lc.name, l->name);
    lc.apt = -1;
    ravu_p2p_rtc_sdp_video_codec& rc = remote->video_codec;
    rc.pt = r->pt;
    rc.clock = r->clock;
    sdp_copy(rc.profile_level_id, r->profile_level_id);
    sdp_copy(rc.name, r->name);

    bool rtx_offered = false;
    LIST_HEAD* rp = nullptr;
    ravu_list_for_each(rp, &remote->video_codecs)
    {
        const auto* x = sdp_entry<ravu_p2p_rtc_sdp_video_codec>(rp);
        // Rtx is used only when the peer lists one whose apt names the chosen payload; otherwise
        // remote video_mode keeps its earlier value.
        if (std::strcmp(x->name, "rtx") == 0 && x->apt == r->pt) {
            remote->rtx_codec.pt = x->pt;
            remote->rtx_codec.apt = x->apt;
            remote->video_mode = RAVU_P2P_RTC_SDP_VIDEO_RTX;
            rtx_offered = true;
            break;
        }
    }
    ravu_list_for_each(lp, &local->video_codecs)
    {
        const auto* x = sdp_entry<ravu_p2p_rtc_sdp_video_codec>(lp);
        if (std::strcmp(x->name, "rtx") == 0) {
            local->rtx_codec.ssrc = x->ssrc;
            local->rtx_codec.clock = x->clock;
            sdp_copy(local->rtx_codec.name, "rtx");
            break;
        }
    }
    // Local copies the peer's mode, which decides whether the encoder writes the rtx lines.
    local->video_mode = remote->video_mode;
    if (rtx_offered) {
        local->rtx_codec.pt = remote->rtx_codec.pt;
        // lc.pt equals r->pt, the apt that the remote rtx entry named.
        local->rtx_codec.apt = lc.pt;
    }
}

} // namespace

// Returns -1 only for a null model, otherwise 0. For a remote answer, key, media and directions
// are left as they are, and only the codecs are settled.
int ravu_p2p_rtc_sdp_negotiate(ravu_p2p_rtc_sdp* local, ravu_p2p_rtc_sdp* remote, const char* remote_type)
{
    if (local == nullptr || remote == nullptr) {
        return -1;
    }
    if (remote_type != nullptr && std::strcmp(remote_type, "offer") == 0) {
        sdp_copy(local->aes_key, remote->aes_key);
        LIST_HEAD* pos = nullptr;
        ravu_list_for_each(pos, &remote->media)
        {
            const auto* m = sdp_entry<ravu_p2p_rtc_sdp_media>(pos);
            ravu_p2p_rtc_sdp_add_media(local, m->mid, m->type);
        }
        // Answer each media with what both sides allow (RFC 3264): a watching
        // browser (recvonly) gets sendonly, never a direction it refuses.
        local->audio_direction &= reverse(remote->audio_direction);
        local->video_direction &= reverse(remote->video_direction);
    }
    negotiate_audio(local, remote);
    negotiate_video(local, remote);
    // Both ravu slots get fixed values, whatever the peer listed.
    for (ravu_p2p_rtc_sdp_ravu_codec* c : {&local->ravu_codec, &remote->ravu_codec}) {
        sdp_copy(c->name, "AES/KCP");
        c->pt = kRavuPt;
        c->value = kRavuValue;
    }
    return 0;
}
