/*
 * Parses SDP text line by line into a ravu_p2p_rtc_sdp model, which ravu_p2p_rtc_sdp_decode resets
 * first. Each "m=" line opens a section and creates codec records for the payload numbers it
 * lists. The "a=" lines after it then fill those records, the section's SSRCs, direction and
 * track, or session-wide values such as ICE credentials, fingerprint and key. DecodeState carries
 * the current section from line to line, so what an attribute means depends on the latest "m="
 * line. Lines with no number on an earlier "m=" line find no record, and their rtpmap and fmtp
 * values are dropped.
 */
#include "p2p/p2p_log.h"
#include "rtc/sdp/sdp.h"
#include "rtc/sdp/sdp_text.h"

#include <cstring>
#include <string_view>

namespace
{

enum class Section { none, audio, video, application };

constexpr uint32_t kMaxPt = 65535;
constexpr int kBundleMids = 3;

// Carried across lines: section is the kind of the last m= line, sections counts m= lines, and
// candidates records whether any candidate line was stored, so decode can append an extra empty
// one.
struct DecodeState {
    ravu_p2p_rtc_sdp* sdp;
    Section section = Section::none;
    int sections = 0; // m= lines read so far
    bool candidates = false;
};

// substr clamps to the line's length, so a line shorter than prefix compares unequal and does not
// throw.
bool starts(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

// Fixed buffer that turns a string_view into a terminated C string for the model calls, which take
// const char*.
template <size_t N> struct Text {
    char s[N];
    explicit Text(std::string_view v) { sdp_copy(s, v); }
};

// Calls fn on every video record with payload type pt, not only the first, so records sharing a
// number all get the attribute.
template <class Fn> void for_each_video(ravu_p2p_rtc_sdp* sdp, int pt, Fn&& fn)
{
    LIST_HEAD* pos = nullptr;
    ravu_list_for_each(pos, &sdp->video_codecs)
    {
        auto* c = ravu_list_entry(pos, ravu_p2p_rtc_sdp_video_codec, link);
        if (c->pt == pt) {
            fn(c);
        }
    }
}

// Example: "m=video 9 UDP/TLS/RTP/SAVPF 96 97" sets the video section, resets video direction to
// sendrecv and adds empty-named video records 96 and 97 for later rtpmap and fmtp lines to fill.
// Any kind other than audio or video counts as application, whose numbers follow "ravu " instead
// of "SAVPF ".
void media_line(DecodeState& st, std::string_view line)
{
    std::string_view rest_of_line = line.substr(2);
    const std::string_view kind = sdp_word(&rest_of_line);
    st.section = kind == "audio" ? Section::audio : kind == "video" ? Section::video : Section::application;
    ++st.sections;
    // No direction line means sendrecv (RFC 3264).
    if (st.section == Section::audio) {
        st.sdp->audio_direction = RAVU_P2P_RTC_SDP_DIR_SENDRECV;
    } else if (st.section == Section::video) {
        st.sdp->video_direction = RAVU_P2P_RTC_SDP_DIR_SENDRECV;
    }
    const std::string_view marker = st.section == Section::application ? "ravu " : "SAVPF ";
    // With no marker the section stays open but gets no records; words that are not numbers up to
    // 65535 are skipped.
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) {
        return;
    }
    std::string_view rest = line.substr(at + marker.size());
    for (std::string_view w = sdp_word(&rest); !w.empty(); w = sdp_word(&rest)) {
        uint32_t pt = 0;
        if (!sdp_number(w, kMaxPt, &pt)) {
            continue;
        }
        if (st.section == Section::audio) {
            // Audio numbers are passed with a null name, which makes the model fill default PCMU
            // fields; that call rejects every number except 0.
            ravu_p2p_rtc_sdp_add_audio_codec(st.sdp, nullptr, static_cast<int>(pt), 0, 0, 0);
        } else if (st.section == Section::video) {
            ravu_p2p_rtc_sdp_add_video_codec(st.sdp, "", static_cast<int>(pt), 0, 0, "");
        } else {
            ravu_p2p_rtc_sdp_add_ravu_codec(st.sdp, "", static_cast<int>(pt), 0);
        }
    }
}

// Example: "a=rtpmap:111 opus/48000/2" in an audio section updates record 111 with name "opus",
// clock "48000" and channels "2"; without a second slash, channels is null. In video sections a
// third field is ignored. Nothing is created here, so a number with no record from the m= line is
// dropped by the update call.
void rtpmap_line(DecodeState& st, std::string_view rest)
{
    if (st.section == Section::none) {
        ravu_p2p_log_warn("got invalid rtpmap, m = %c\n", 'n');
        return;
    }
    // Application sections keep only the numbers from their m= line.
    if (st.section == Section::application) {
        return;
    }
    uint32_t pt = 0;
    if (!sdp_number(sdp_word(&rest), kMaxPt, &pt)) {
        return;
    }
    std::string_view enc = sdp_word(&rest);
    const size_t s1 = enc.find('/');
    if (s1 == std::string_view::npos) {
        return;
    }
    const Text<32> name(enc.substr(0, s1));
    std::string_view after = enc.substr(s1 + 1);
    const size_t s2 = after.find('/');
    const Text<16> clock(after.substr(0, s2));
    if (st.section == Section::audio) {
        const Text<16> channels(s2 == std::string_view::npos ? std::string_view() : after.substr(s2 + 1));
        ravu_p2p_rtc_sdp_update_audio_codec(st.sdp, static_cast<int>(pt), name.s, clock.s,
                                            s2 == std::string_view::npos ? nullptr : channels.s);
    } else {
        ravu_p2p_rtc_sdp_update_video_codec(st.sdp, static_cast<int>(pt), name.s, clock.s);
    }
}

// Only the first word after the payload number is read, split on ';'. Example: "a=fmtp:97 apt=96"
// sets apt 96 on every video record numbered 97, and "packetization-mode=1" stores mode 1. Values
// above 2 and other keys such as profile-level-id are ignored. No section check is made, so an
// fmtp line for any video number applies.
void fmtp_line(DecodeState& st, std::string_view rest)
{
    uint32_t pt = 0;
    if (!sdp_number(sdp_word(&rest), kMaxPt, &pt)) {
        return;
    }
    std::string_view params = sdp_word(&rest);
    // apt ties an rtx entry to the codec it repairs; the H.264 packetization
    // mode decides which offered entry can carry the FU-A and STAP-A packets
    // the device sends.
    constexpr std::string_view kApt = "apt=";
    constexpr std::string_view kMode = "packetization-mode=";
    while (!params.empty()) {
        const size_t semi = params.find(';');
        const std::string_view param = params.substr(0, semi);
        // The last parameter has no ';' after it, so npos empties params and ends the loop.
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        uint32_t value = 0;
        if (starts(param, kApt) && sdp_number(param.substr(kApt.size()), kMaxPt, &value)) {
            for_each_video(st.sdp, static_cast<int>(pt),
                           [value](ravu_p2p_rtc_sdp_video_codec* c) { c->apt = static_cast<int>(value); });
        } else if (starts(param, kMode) && sdp_number(param.substr(kMode.size()), 2, &value)) {
            for_each_video(st.sdp, static_cast<int>(pt), [value](ravu_p2p_rtc_sdp_video_codec* c) {
                c->packetization_mode = static_cast<int>(value);
            });
        }
    }
}

// The section's first and second SSRC.
uint32_t* first_ssrc(DecodeState& st)
{
    return st.section == Section::audio   ? &st.sdp->audio_codec.ssrc
           : st.section == Section::video ? &st.sdp->video_codec.ssrc
                                          : nullptr;
}

// Audio's second SSRC has its own field; video's second SSRC is the retransmission record's,
// matching the FID pairing.
uint32_t* second_ssrc(DecodeState& st)
{
    return st.section == Section::audio   ? &st.sdp->audio_second_ssrc
           : st.section == Section::video ? &st.sdp->rtx_codec.ssrc
                                          : nullptr;
}

// Example: "a=ssrc-group:FID 111 222" in a video section stores 111 as the video SSRC and 222 as
// the rtx SSRC, overwriting anything earlier a=ssrc lines set. Outside audio and video, or with
// fewer than two numbers, nothing changes.
void ssrc_group_line(DecodeState& st, std::string_view rest)
{
    uint32_t a = 0;
    uint32_t b = 0;
    if (!sdp_number(sdp_word(&rest), 0xFFFFFFFFu, &a) || !sdp_number(sdp_word(&rest), 0xFFFFFFFFu, &b) ||
        first_ssrc(st) == nullptr) {
        return;
    }
    *first_ssrc(st) = a;
    *second_ssrc(st) = b;
}

// Zero marks an empty slot: the first SSRC seen fills the first slot, and a different one fills
// the second. Example: a=ssrc:111, a=ssrc:111, a=ssrc:222 gives 111 and then 222; a third distinct
// number is dropped.
void ssrc_line(DecodeState& st, std::string_view rest)
{
    uint32_t ssrc = 0;
    if (!sdp_number(sdp_word(&rest), 0xFFFFFFFFu, &ssrc)) {
        return;
    }
    if (uint32_t* first = first_ssrc(st)) {
        uint32_t* second = second_ssrc(st);
        if (*first == 0) {
            *first = ssrc;
        } else if (*second == 0 && ssrc != *first) {
            *second = ssrc;
        }
    }
    // The cname is taken in any section, application included, and the last one read wins.
    const std::string_view attr = sdp_word(&rest);
    if (starts(attr, "cname:")) {
        sdp_copy(st.sdp->cname, attr.substr(6));
    }
}

void direction_line(DecodeState& st, uint32_t direction)
{
    if (st.section == Section::audio) {
        st.sdp->audio_direction = direction;
    } else if (st.section == Section::video) {
        st.sdp->video_direction = direction;
    }
}

// The track is kept only when the stream equals the one from the a=msid-semantic line, so that
// line must come first. Before it, stream_id is empty after the reset and every msid is ignored.
void msid_line(DecodeState& st, std::string_view rest)
{
    const std::string_view stream = sdp_word(&rest);
    const std::string_view track = sdp_word(&rest);
    if (stream.empty() || track.empty() || stream != st.sdp->stream_id) {
        return;
    }
    if (st.section == Section::audio) {
        sdp_copy(st.sdp->audio_track_id, track);
    } else if (st.section == Section::video) {
        sdp_copy(st.sdp->video_track_id, track);
    }
}

void attribute_line(DecodeState& st, std::string_view line)
{
    ravu_p2p_rtc_sdp* sdp = st.sdp;
    struct Direction {
        std::string_view text;
        uint32_t value;
    };
    // Each entry is matched against the whole line, so a direction line with trailing text falls
    // through as unknown.
    static constexpr Direction kDirections[] = {{"a=sendrecv", RAVU_P2P_RTC_SDP_DIR_SENDRECV},
                                                {"a=sendonly", RAVU_P2P_RTC_SDP_DIR_SENDONLY},
                                                {"a=recvonly", RAVU_P2P_RTC_SDP_DIR_RECVONLY},
                                                {"a=inactive", RAVU_P2P_RTC_SDP_DIR_NONE}};
    for (const Direction& d : kDirections) {
        if (line == d.text) {
            direction_line(st, d.value);
            return;
        }
    }
    if (starts(line, "a=msid-semantic:")) {
        std::string_view rest = line.substr(16);
        const std::string_view wms = sdp_word(&rest);
        const std::string_view id = sdp_word(&rest);
        if (wms == "WMS" && !id.empty()) {
            sdp_copy(sdp->stream_id, id);
        }
    } else if (starts(line, "a=msid:")) {
        msid_line(st, line.substr(7));
    } else if (starts(line, "a=group:BUNDLE")) {
        // Only the first three mids become media records, each with an empty type that a later
        // a=mid line fills. Example: "a=group:BUNDLE 0 1 2 3" records 0, 1 and 2.
        std::string_view rest = line.substr(14);
        for (int i = 0; i < kBundleMids; ++i) {
            const std::string_view mid = sdp_word(&rest);
            if (mid.empty()) {
                break;
            }
            ravu_p2p_rtc_sdp_add_media(sdp, Text<65>(mid).s, "");
        }
    } else if (starts(line, "a=rtpmap:")) {
        rtpmap_line(st, line.substr(9));
    } else if (starts(line, "a=fmtp:")) {
        fmtp_line(st, line.substr(7));
    } else if (starts(line, "a=ssrc-group:FID")) {
        ssrc_group_line(st, line.substr(16));
    } else if (starts(line, "a=ssrc:")) {
        ssrc_line(st, line.substr(7));
    } else if (starts(line, "a=mid:")) {
        // The type follows the current section, and application is written as "ravu", the word the
        // encoder dispatches on. A mid missing from the BUNDLE list finds no record and is lost.
        const char* type = st.section == Section::audio   ? "audio"
                           : st.section == Section::video ? "video"
                                                          : "ravu";
        ravu_p2p_rtc_sdp_set_media_type(sdp, Text<65>(line.substr(6)).s, type);
    } else if (starts(line, "a=ice-ufrag:")) {
        // Under BUNDLE the first section's transport carries every medium: a
        // peer that writes other credentials further down (no max-bundle)
        // answers checks only with the first ones.
        if (sdp->ice_ufrag[0] == '\0') {
            sdp_copy(sdp->ice_ufrag, line.substr(12));
        }
    } else if (starts(line, "a=ice-pwd:")) {
        if (sdp->ice_pwd[0] == '\0') {
            sdp_copy(sdp->ice_pwd, line.substr(10));
        }
    } else if (starts(line, "a=fingerprint:")) {
        // Unlike the ICE credentials, fingerprint and key lines overwrite, so the last one read
        // wins.
        sdp_copy(sdp->fingerprint, line.substr(14));
    } else if (starts(line, "a=aes-key:")) {
        sdp_copy(sdp->aes_key, line.substr(10));
    } else if (starts(line, "a=candidate:") && st.sections <= 1) {
        // Likewise for candidates: the other sections' transports close once
        // the peer reads our bundled answer, and a pair to one of them that
        // answered first would be nominated and then never answer again.
        ravu_p2p_rtc_sdp_add_candidate(sdp, Text<256>(line.substr(2)).s);
        // The stored text drops "a=" and starts at "candidate:"; the model keeps a repeated line
        // only once.
        st.candidates = true;
    }
}

} // namespace

// Always returns 0, and malformed lines are skipped rather than reported. The model is emptied
// first, so sdp must hold an initialized model or have in_use zero. The first line is never
// examined, whatever it holds, and lines may end in CRLF or LF.
int ravu_p2p_rtc_sdp_decode(ravu_p2p_rtc_sdp* sdp, const char* text)
{
    ravu_p2p_rtc_sdp_deinit(sdp);
    ravu_p2p_rtc_sdp_init(sdp, "", "", "", nullptr, nullptr, 0);
    if (text == nullptr) {
        return 0;
    }
    DecodeState st{sdp};
    std::string_view rest(text);
    bool first = true;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            first = false;
            continue;
        }
        if (starts(line, "m=")) {
            media_line(st, line);
        } else if (starts(line, "a=")) {
            attribute_line(st, line);
        }
    }
    // Once any candidate was stored, an empty candidate line is added after them; the model's
    // duplicate check keeps just one.
    if (st.candidates) {
        ravu_p2p_rtc_sdp_add_candidate(sdp, "");
    }
    return 0;
}
