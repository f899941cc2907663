// A streamer link keyed like the gateway double's fixture, the encryptor
// holding the fixture's cloud key, and spies for the events and talkback.
#pragma once

#include "media/cloud_calls/media_cloud.h"
#include "media/crypt/media_encryptor.h"
#include "media/streamer/streamer_frame.h"

#include "common/subprocess.h"
#include "log_capture.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace media_test
{

// StreamerFixture's constants feed both sides: json() describes the device to the gateway,
// LinkHolder copies the same values into the link, and fixture_key hands out kCloudKey, so both
// ends work from one set of values.
struct StreamerFixture {
    static constexpr const char* kDevId = "6c0123456789abcdefgh";
    static constexpr const char* kLocalKey = "lk7Q2w9ZpX4rT1mN";
    static constexpr const char* kCloudKey = "fedcba9876543210";
    static constexpr const char* kUser = "gwuser";
    static constexpr const char* kPassword = "s3cret-pass-word";
    static constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

    // Built by plain concatenation with no escaping, so no constant may contain a quote or
    // backslash; the one video entry sits under key "2".
    static std::string json()
    {
        return std::string("{\"devId\":\"") + kDevId + "\",\"localKey\":\"" + kLocalKey +
               "\",\"cloudKey\":\"" + kCloudKey + "\",\"user\":\"" + kUser + "\",\"password\":\"" +
               kPassword + "\",\"sessionId\":\"" + kSession +
               "\",\"video\":{\"2\":{\"codec\":2,\"width\":1280,\"height\":720,\"fps\":25}},"
               "\"audio\":{\"codec\":101,\"sample\":8000,\"databits\":16}}";
    }
};

struct Event {
    int event;
    // The UINT_T that args pointed at, or 0xFFFFFFFF when the callback got a null args.
    unsigned arg;
};

// What the callbacks saw; one per process, the callbacks are plain functions.
struct Spy {
    std::mutex mtx;
    std::vector<Event> events;
    std::vector<TRANSFER_AUDIO_FRAME_S> frames;
    std::vector<std::vector<uint8_t>> audio;
    std::vector<UINT_T> audioSources;

    // A function-local static gives one Spy per process, shared by every test; each test's
    // LinkHolder or start_streamer clears it before use.
    static Spy& get()
    {
        static Spy s;
        return s;
    }
    static INT_T on_event(TRANSFER_EVENT_E e, VOID_T* args)
    {
        Spy& s = get();
        const std::lock_guard<std::mutex> lock(s.mtx);
        s.events.push_back({e, args != nullptr ? *static_cast<UINT_T*>(args) : 0xFFFFFFFFu});
        return 0;
    }
    static VOID_T on_audio(TRANSFER_AUDIO_FRAME_S* f, UINT_T source)
    {
        Spy& s = get();
        const std::lock_guard<std::mutex> lock(s.mtx);
        s.audioSources.push_back(source);
        // The stored frame copy keeps no pointer into the caller's buffer; its bytes go into audio
        // instead, so frames[i], audio[i] and audioSources[i] describe the same call.
        s.frames.push_back(*f);
        s.frames.back().p_audio_buf = nullptr;
        s.audio.emplace_back(f->p_audio_buf, f->p_audio_buf + f->buf_len);
    }
    std::vector<int> event_ids()
    {
        // Copies the ids under the lock so a test can count them while callbacks on another thread
        // keep appending.
        const std::lock_guard<std::mutex> lock(mtx);
        std::vector<int> out;
        for (const auto& e : events) {
            out.push_back(e.event);
        }
        return out;
    }
    void clear()
    {
        const std::lock_guard<std::mutex> lock(mtx);
        events.clear();
        frames.clear();
        audio.clear();
        audioSources.clear();
    }
};

inline OPERATE_RET fixture_key(cJSON** result)
{
    *result = cJSON_CreateObject();
    cJSON_AddStringToObject(*result, "encryptKey", StreamerFixture::kCloudKey);
    return 0;
}

// Always fails with -1.
inline OPERATE_RET no_skill_upload(const CHAR_T*, const CHAR_T*)
{
    return -1;
}

// The encryptor keyed with the fixture's cloud key.
inline ENCRYPTOR_S* fixture_encryptor()
{
    // Static because media_cloud_set_calls receives only the table's address, which must stay
    // valid after this function returns.
    static const MEDIA_CLOUD_CALLS_S kCalls = {fixture_key, no_skill_upload};
    media_cloud_set_calls(&kCalls);
    ENCRYPTOR_S* enc = GetEncryptorInstance();
    // Both flags are cleared on the process-wide instance at every call, so key state set by an
    // earlier test in the process is not kept.
    enc->inited = FALSE;
    enc->encryptKeyUpdated = FALSE;
    return GetEncryptorInstance();
}

struct LinkHolder {
    std::unique_ptr<STREAMER_LINK_S> link = std::make_unique<STREAMER_LINK_S>();
    // Owned here and lent to the link as a raw pointer and length, so it must not be resized while
    // the link uses it.
    std::vector<uint8_t> send = std::vector<uint8_t>(STREAMER_DEFAULT_MAX_FRAME + STREAMER_SEND_OVERHEAD);

    LinkHolder()
    {
        STREAMER_LINK_S* l = link.get();
        snprintf(l->devId, sizeof(l->devId), "%s", StreamerFixture::kDevId);
        snprintf(l->localKey, sizeof(l->localKey), "%s", StreamerFixture::kLocalKey);
        snprintf(l->sessionInfo.userName, sizeof(l->sessionInfo.userName), "%s", StreamerFixture::kUser);
        snprintf(l->sessionInfo.passWord, sizeof(l->sessionInfo.passWord), "%s", StreamerFixture::kPassword);
        // Copies exactly 32 bytes with no terminator; kSession holds exactly 32 characters.
        memcpy(l->sessionInfo.sessionID, StreamerFixture::kSession, 32);
        l->sessionInfo.streamType = 3;
        l->pEncryptor = fixture_encryptor();
        l->eventCb = Spy::on_event;
        l->audioDataCb = Spy::on_audio;
        l->pSendBuffer = send.data();
        l->sendBufferLen = static_cast<UINT_T>(send.size());
        // Runs after every field is set; the spy is cleared afterwards so each test starts from
        // empty vectors.
        streamer_link_reset(l);
        Spy::get().clear();
    }
    STREAMER_LINK_S* operator->() { return link.get(); }
    STREAMER_LINK_S* get() { return link.get(); }
};

// One gateway frame from `gateway.py vector` (arguments after the fixture).
inline std::vector<uint8_t> gateway_vector(const std::string& fixture_file, const std::string& args)
{
    const std::string hex =
        ravu_test::run_command(std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR +
                               "/tools/cloudsim/gateway.py vector --fixture " + fixture_file + " " + args);
    std::vector<uint8_t> out;
    // Takes two hex digits at a time until a newline or the end; a lone trailing digit is dropped.
    // For example, "0aff\n" gives {0x0a, 0xff}.
    for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

} // namespace media_test
