// The cloud-storage recorder's test world: a store of its own, the ring on
// a fake clock fed from the 720p clip and a tone, the recorder's outside
// calls either the real cloud's or scripted ones, and the feeder's record of
// what went in.
#pragma once

#include "base/kv_test_util.h"
#include "common/file_util.h"
#include "common/media_fixtures.h"
#include "common/subprocess.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "device_core/ws_db.h"
#include "h264_units.h"
#include "media/cloud_storage/cloud_storage_slice.h"
#include "media/cloud_storage/ravu_ipc_cloud_storage.h"
#include "media/ring/ring_buffer.h"
#include "media/video_msg/ravu_ipc_video_msg.h"
#include "ring_test_util.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cstest
{

using ringtest::FakeTime;

inline std::string hex(const BYTE_T* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// What the independent readers make of a run of slices: slice_tool's demux
// under the key and the fixed IV, then ffmpeg and ffprobe on the video.
struct Judged {
    std::string error;           // empty when slice_tool read every slice
    std::vector<int> firstVideo; // record type of each slice's first video record
    size_t videoRecords = 0;
    size_t audioAhead = 0; // audio records filed before the video of their time in their slice
    uint64_t firstTs = 0;  // time stamps (POSIX ms) of the first and last record
    uint64_t lastTs = 0;
    std::string video; // the decrypted video and audio, in order
    std::string audio;
    bool decodes = false; // ffmpeg -xerror found nothing wrong
    unsigned long probedFrames = 0;
};

inline Judged judge_slices(const std::vector<std::pair<std::string, std::string>>& slices,
                           const BYTE_T key[16], const BYTE_T* iv = CLOUD_SLICE_DEFAULT_IV)
{
    Judged j;
    ravu_test::TempDir dir("/tmp/ravu_cloudslice_");
    std::string files;
    for (const auto& [name, body] : slices) {
        ravu_test::write_file(dir.path() + "/" + name, body);
        files += " " + dir.path() + "/" + name;
    }
    int rc = 0;
    const std::string out = ravu_test::run_command(
        std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR + "/tests/tools/slice_tool.py demux " + dir.path() +
            "/out" + files + " --key " + hex(key, 16) + " --iv " + hex(iv, 16),
        &rc);
    cJSON* rep = rc == 0 ? cJSON_Parse(out.c_str()) : nullptr;
    if (rep == nullptr) {
        j.error = out.empty() ? "no output" : out;
        return j;
    }
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, cJSON_GetObjectItem(rep, "files"))
    {
        int first = -1;
        uint64_t videoTs = 0; // of the slice's last video record so far
        const cJSON* r = nullptr;
        cJSON_ArrayForEach(r, cJSON_GetObjectItem(f, "records"))
        {
            const int type = cJSON_GetArrayItem(r, 0)->valueint;
            const auto ts = static_cast<uint64_t>(cJSON_GetArrayItem(r, 2)->valuedouble);
            j.firstTs = j.firstTs == 0 ? ts : j.firstTs;
            j.lastTs = ts;
            if (type != E_AUDIO_FRAME) {
                ++j.videoRecords;
                first = first < 0 ? type : first;
                videoTs = ts;
            } else if (first < 0 || ts > videoTs) {
                ++j.audioAhead;
            }
        }
        j.firstVideo.push_back(first);
    }
    cJSON_Delete(rep);
    const std::string v = dir.path() + "/out/v.h264";
    j.video = ravu_test::read_file(v);
    j.audio = ravu_test::read_file(dir.path() + "/out/a.pcm");
    const std::string err =
        ravu_test::run_command("ffmpeg -nostdin -v error -xerror -f h264 -i " + v + " -f null - 2>&1", &rc);
    j.decodes = rc == 0 && err.empty();
    const std::string probe = ravu_test::run_command(
        "ffprobe -v error -f h264 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + v, &rc);
    j.probedFrames = rc == 0 ? std::strtoul(probe.c_str(), nullptr, 10) : 0;
    return j;
}

// The 56-byte header of a video message's media as slice_tool's "meta"
// reads it: the integer fields by name and the IV in hex.
struct MediaHeader {
    std::map<std::string, long> fields; // empty when slice_tool refused the header
    std::string iv;
    long operator[](const std::string& name) const
    {
        const auto it = fields.find(name);
        return it == fields.end() ? -1 : it->second;
    }
};

inline MediaHeader read_media_header(const std::string& media)
{
    MediaHeader h;
    ravu_test::TempDir dir("/tmp/ravu_vmsghead_");
    ravu_test::write_file(dir.path() + "/m.media", media);
    int rc = 0;
    const std::string out =
        ravu_test::run_command(std::string(RAVU_PYTHON) + " " + RAVU_SOURCE_DIR +
                                   "/tests/tools/slice_tool.py meta " + dir.path() + "/m.media",
                               &rc);
    cJSON* j = rc == 0 ? cJSON_Parse(out.c_str()) : nullptr;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, j)
    {
        if (cJSON_IsNumber(e)) {
            h.fields[e->string] = static_cast<long>(e->valuedouble);
        } else if (cJSON_IsString(e) && std::string(e->string) == "iv") {
            h.iv = e->valuestring;
        }
    }
    cJSON_Delete(j);
    return h;
}

inline TIME_T fake_now()
{
    return static_cast<TIME_T>(FakeTime::now.load() / 1000);
}

// Real short sleeps: the recorder's waits must not move the frames' clock.
// The feeder ends them when it appends: it waits for the reader at every
// frame, and a nap slept out would cost it the whole nap each time.
struct Nap {
    static inline std::mutex lock;
    static inline std::condition_variable cv;
    static inline uint64_t wakes = 0;
    static void sleep(UINT_T ms)
    {
        std::unique_lock<std::mutex> l(lock);
        const uint64_t at = wakes;
        cv.wait_for(l, std::chrono::milliseconds(ms < 5 ? ms : 5), [&] { return wakes != at; });
    }
    static void wake()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            ++wakes;
        }
        cv.notify_all();
    }
};

inline VOID_T short_sleep(UINT_T ms)
{
    Nap::sleep(ms);
}

// The opaque hardware-AES table: the recorder only checks it is given.
inline AES_HW_CBC_FUNC* aes_table()
{
    static int table = 0;
    return reinterpret_cast<AES_HW_CBC_FUNC*>(&table);
}

inline IPC_MEDIA_INFO_S media_720p(bool audio = true)
{
    IPC_MEDIA_INFO_S m{};
    m.channel_enable[E_CHANNEL_VIDEO_MAIN] = TRUE;
    m.video_fps[E_CHANNEL_VIDEO_MAIN] = 25;
    m.video_gop[E_CHANNEL_VIDEO_MAIN] = 50;
    m.video_bitrate[E_CHANNEL_VIDEO_MAIN] = 1024;
    m.video_width[E_CHANNEL_VIDEO_MAIN] = 1280;
    m.video_height[E_CHANNEL_VIDEO_MAIN] = 720;
    m.video_codec[E_CHANNEL_VIDEO_MAIN] = RAVU_CODEC_VIDEO_H264;
    m.channel_enable[E_CHANNEL_AUDIO] = audio ? TRUE : FALSE;
    m.audio_codec[E_CHANNEL_AUDIO] = RAVU_CODEC_AUDIO_PCM;
    m.audio_sample[E_CHANNEL_AUDIO] = 8000;
    m.audio_databits[E_CHANNEL_AUDIO] = 16;
    m.audio_channel[E_CHANNEL_AUDIO] = 0;
    m.audio_fps[E_CHANNEL_AUDIO] = 25;
    return m;
}

// A store under a temporary device root and the ring on the fake clock,
// starting at `startMs`. Without `ownStore` the record store is the
// caller's (a test device that brought its own up).
class World
{
public:
    explicit World(uint64_t startMs, bool ownStore = true)
    {
        if (ownStore) {
            root_.emplace(true);
            EXPECT_EQ(ws_db_init(kvtest::kDir, kvtest::kCallerKey, 16), OPRT_OK);
        }
        ravu_ipc_ring_buffer_uninit();
        FakeTime::install();
        FakeTime::now = startMs;
        // The ring's waits are real: only the feeder moves the frames' clock.
        ravu_ipc_ring_buffer_set_time_hooks(short_sleep, FakeTime::clock);
        EXPECT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_VIDEO_MAIN, 1024, 25, 0, nullptr), 0);
        EXPECT_EQ(ravu_ipc_ring_buffer_init(E_CHANNEL_AUDIO, 125, 25, 0, nullptr), 0);
        ravu_ipc_ring_buffer_set_max_frame_size(E_CHANNEL_VIDEO_MAIN, 300000);
        const std::string d =
            ravu_test::make_media_fixtures("media_fixtures", {"rec_1280x720_30s.h264", "rec_tone_30s.pcm"});
        units_ = ringtest::split_access_units(ringtest::read_file(d + "/rec_1280x720_30s.h264"));
        pcm_ = ringtest::read_file(d + "/rec_tone_30s.pcm");
    }
    ~World()
    {
        ravu_ipc_cloud_storage_uninit();
        ravu_ipc_video_msg_uninit();
        video_msg_set_io(nullptr);
        cloud_storage_set_io(nullptr);
        ravu_ipc_ring_buffer_uninit();
        ravu_ipc_ring_buffer_set_time_hooks(nullptr, nullptr); // the system's again for the tests after
        if (root_) {
            ws_db_uninit();
        }
    }

    // Feeds `frames` video frames (25 fps) and one audio frame each, waiting
    // for the recorder to take every node before the next, so the reader is
    // never lapped, and for it to take the video before the audio goes in,
    // so it files them in the same order however the threads run. Returns false when the recorder stopped
    // taking frames or `until` came true first. A frame once appended counts as fed either way, so the next
    // call goes on with the stream instead of appending the same access unit again (a reader waiting for an
    // I-frame would wait for ever on a repeated P-frame).
    bool feed(size_t frames, bool waitTaken = true, const std::function<bool()>& until = nullptr)
    {
        for (size_t i = 0; i < frames; ++i) {
            FakeTime::now += 40;
            const size_t k = k_;
            const auto& au = units_[k % units_.size()];
            const UINT_T before = taken();
            const size_t off = (k * 320) % (pcm_.size() - 320);
            // A reader taking both kinds files the video first; one that
            // takes nothing (it waits for an I-frame) still gets the audio.
            bool looked = true;
            const auto lookedAgain = [&] {
                Nap::wake();
                looked =
                    ravu_test::wait_until([&] { return taken() > before || (until && until()); }, waitLimit);
            };
            if (!ringtest::append_frame_time(au, pcm_.data() + off, 320, k * 40000,
                                             waitTaken && perFrame > 1 ? lookedAgain
                                                                       : std::function<void()>())) {
                return false;
            }
            Nap::wake();
            video_.append(au.bytes.begin(), au.bytes.end());
            audio_.append(pcm_.data() + off, 320);
            ++k_;
            if (waitTaken &&
                (!looked ||
                 !ravu_test::wait_until([&] { return taken() >= before + perFrame || (until && until()); },
                                        waitLimit))) {
                return false;
            }
            if (until && until()) {
                return false;
            }
        }
        return true;
    }
    // Feeds without waiting up to the next I-frame, so the next frame fed
    // starts a GOP: a reader that fell behind waits for one at the head, and
    // would never take the P-frame a waiting feed offers first.
    bool feed_to_gop_start()
    {
        while (!units_[k_ % units_.size()].idr) {
            if (!feed(1, false)) {
                return false;
            }
        }
        return true;
    }
    size_t fed() const { return k_; }
    // What counts the nodes the reader under test took, and how many it takes per fed frame.
    std::function<UINT_T()> taken = cloud_storage_frames_appended;
    UINT_T perFrame = 2;
    std::chrono::milliseconds waitLimit{10000}; // for the reader to take a frame
    const std::string& video() const { return video_; }
    const std::string& audio() const { return audio_; }

private:
    std::optional<kvtest::TempRoot> root_;
    std::vector<ringtest::AccessUnit> units_;
    std::string pcm_;
    std::string video_;
    std::string audio_;
    size_t k_ = 0;
};

// Scripted outside calls: start replies, PUTs that may be held, every text
// sent, every object kept.
struct FakeCloud {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> startReplies; // taken in order, the last one stays; none: {"needUpdate":0}
    std::vector<std::pair<int, std::string>> notes; // kind, JSON
    std::vector<std::pair<std::string, std::vector<BYTE_T>>> objects;
    std::vector<std::string> generic; // extra data of each generic notification
    std::string storeMode = "alltime";
    OPERATE_RET configResult = OPRT_OK;
    OPERATE_RET restrictionResult = OPRT_OK;
    UINT_T mtu = 3;
    int configCalls = 0;
    bool holdPuts = false; // PUTs wait until released
    int putsWaiting = 0;

    static FakeCloud*& self()
    {
        static FakeCloud* p = nullptr;
        return p;
    }
    static OPERATE_RET get_config(CLOUD_CONFIG_S* c, BOOL_T)
    {
        FakeCloud& f = *self();
        std::lock_guard<std::mutex> g(f.lock);
        ++f.configCalls;
        if (f.configResult != OPRT_OK) {
            return f.configResult;
        }
        std::snprintf(c->provider, sizeof(c->provider), "s3");
        std::snprintf(c->bucket, sizeof(c->bucket), "cam-bucket");
        std::snprintf(c->endpoint, sizeof(c->endpoint), "s3.storage.test");
        std::snprintf(c->store_mode, sizeof(c->store_mode), "%s", f.storeMode.c_str());
        c->video_time = 600;
        return OPRT_OK;
    }
    static OPERATE_RET get_restriction(CLOUD_CONFIG_S* c)
    {
        FakeCloud& f = *self();
        std::lock_guard<std::mutex> g(f.lock);
        c->mtu = f.mtu;
        return f.restrictionResult;
    }
    static OPERATE_RET require_ca(const CHAR_T*, UINT_T) { return OPRT_OK; }
    // The recorder's sleeps: each idle pass ends with one.
    std::atomic<unsigned> naps{0};
    static VOID_T nap(UINT_T ms)
    {
        ++self()->naps;
        short_sleep(ms);
    }
    static OPERATE_RET put(CLOUD_CONFIG_S*, const CHAR_T*, CLOUD_UPLOAD_PATH_E, const CHAR_T* file,
                           const CHAR_T*, const BYTE_T* data, UINT_T len)
    {
        FakeCloud& f = *self();
        std::unique_lock<std::mutex> g(f.lock);
        ++f.putsWaiting;
        f.cv.notify_all();
        f.cv.wait(g, [&] { return !f.holdPuts; });
        --f.putsWaiting;
        f.objects.emplace_back(file, std::vector<BYTE_T>(data, data + len));
        return OPRT_OK;
    }
    static OPERATE_RET event_notify(INT_T kind, const CHAR_T* json, cJSON** reply)
    {
        FakeCloud& f = *self();
        std::lock_guard<std::mutex> g(f.lock);
        f.notes.emplace_back(kind, json);
        std::string r = "{\"needUpdate\":0}";
        if (kind == 0 && !f.startReplies.empty()) {
            r = f.startReplies.front();
            if (f.startReplies.size() > 1) {
                f.startReplies.erase(f.startReplies.begin());
            }
        }
        *reply = r.empty() ? nullptr : cJSON_Parse(r.c_str());
        return r.empty() ? -1 : OPRT_OK;
    }
    static OPERATE_RET notify_generic(NOTIFICATION_DATA_GENERIC_T* n)
    {
        FakeCloud& f = *self();
        std::lock_guard<std::mutex> g(f.lock);
        f.generic.emplace_back(n->extra_data != nullptr ? n->extra_data : "");
        return OPRT_OK;
    }

    // Stands in for the cloud key's encryption: a marked copy.
    static OPERATE_RET encrypt_pic(const BYTE_T* buf, UINT_T size, BYTE_T** out, UINT_T* outSize,
                                   const BYTE_T*)
    {
        *out = static_cast<BYTE_T*>(std::malloc(size + 4));
        std::memcpy(*out, "ENC:", 4);
        std::memcpy(*out + 4, buf, size);
        *outSize = size + 4;
        return OPRT_OK;
    }

    FakeCloud()
    {
        self() = this;
        const CLOUD_STORAGE_IO_S io = {get_config,     get_restriction, require_ca, put, event_notify,
                                       notify_generic, encrypt_pic,     fake_now,   nap};
        cloud_storage_set_io(&io);
    }
    ~FakeCloud()
    {
        release();
        ravu_ipc_cloud_storage_uninit();
        cloud_storage_set_io(nullptr);
        self() = nullptr;
    }
    // PUTs from now on wait until released.
    void hold()
    {
        std::lock_guard<std::mutex> g(lock);
        holdPuts = true;
    }
    bool held()
    {
        std::lock_guard<std::mutex> g(lock);
        return putsWaiting > 0;
    }
    void release()
    {
        std::lock_guard<std::mutex> g(lock);
        holdPuts = false;
        cv.notify_all();
    }
    // The JSON texts of one kind so far.
    std::vector<std::string> texts(int kind)
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (const auto& [k, t] : notes) {
            if (k == kind) {
                out.push_back(t);
            }
        }
        return out;
    }
    size_t object_count()
    {
        std::lock_guard<std::mutex> g(lock);
        return objects.size();
    }
};

} // namespace cstest
