/*
 * Answers the module's playback-start and download-start events by pushing a fixed clip back
 * through the module's own playback or download calls, recording each call's return code. on_event
 * is registered as App's on_recorded follower in the constructor. It starts at most one pushing
 * thread, or pushes a download on the event's own thread when at_once is set. playback and
 * download append codes to results_ under m_ and set done_ only after the last one, which
 * wait_done polls. Frame times step 40 ms per frame from kFirstPts and kFirstMs.
 */
#include "fake_sd.h"

#include "common/wait_until.h"
#include "media/media_types.h"
#include "rtc/transfer/media/playback.h"

#include <algorithm>
#include <chrono>

namespace transfertest
{

FakeSd::FakeSd(std::vector<std::string> frames, std::vector<bool> key)
    : frames_(std::move(frames)), key_(std::move(key))
{
    App::get().on_recorded = [this](const Event& e) { on_event(e); };
}

FakeSd::~FakeSd()
{
    if (thread_.joinable()) {
        thread_.join();
    }
    App::get().on_recorded = nullptr;
}

void FakeSd::on_event(const Event& e)
{
    // Once a thread has been started it stays joinable until the destructor, so later start events
    // are ignored.
    if ((e.id != TRANS_PLAYBACK_START_TS && e.id != TRANS_DOWNLOAD_START) || thread_.joinable()) {
        return;
    }
    // The client handle is the event's first word; at() throws if the event carries none.
    const UINT_T client = e.words.at(0);
    // at_once runs the download inside the event callback, before on_event returns.
    if (e.id == TRANS_DOWNLOAD_START && at_once) {
        download(client);
        return;
    }
    if (e.id == TRANS_PLAYBACK_START_TS) {
        thread_ = std::thread([this, client] { playback(client); });
    } else {
        thread_ = std::thread([this, client] { download(client); });
    }
}

bool FakeSd::wait_done()
{
    return ravu_test::wait_until([&] { return done_.load(); }, std::chrono::seconds(60));
}

std::vector<int> FakeSd::results()
{
    std::lock_guard<std::mutex> lock(m_);
    return results_;
}

void FakeSd::playback(UINT_T client)
{
    // Frame i carries pts kFirstPts + i·40000 µs and time kFirstMs + i·40. For frame 2 that is pts
    // 5080000 and time 1650000000080.
    auto push = [&](size_t i) {
        std::string& f = frames_[i];
        TRANSFER_VIDEO_FRAME_S frame{
            RAVU_CODEC_VIDEO_H264,         key_[i] ? 1u : 0u,     reinterpret_cast<BYTE_T*>(f.data()),
            static_cast<UINT_T>(f.size()), kFirstPts + i * 40000, kFirstMs + i * 40};
        return ravu_ipc_playback_send_video_frame(static_cast<INT_T>(client), &frame);
    };
    for (size_t i = 0; i < frames_.size(); ++i) {
        const int rc = push(i);
        // The lock covers only the append, so the test thread can call results() while frames are
        // still being pushed.
        std::lock_guard<std::mutex> lock(m_);
        results_.push_back(rc);
    }
    // The audio waits until App's recorded ids include TRANS_PLAYBACK_UNMUTE. The wait's result is
    // not checked.
    if (!audio.empty()) {
        ravu_test::wait_until([] {
            const std::vector<int> ids = App::get().ids();
            return std::find(ids.begin(), ids.end(), TRANS_PLAYBACK_UNMUTE) != ids.end();
        });
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        TRANSFER_AUDIO_FRAME_S frame{RAVU_CODEC_AUDIO_G711U,
                                     8000,
                                     16,
                                     0,
                                     reinterpret_cast<BYTE_T*>(audio[i].data()),
                                     static_cast<UINT_T>(audio[i].size()),
                                     kFirstPts + i * 40000,
                                     kFirstMs + i * 40,
                                     nullptr};
        const int rc = ravu_ipc_playback_send_audio_frame(static_cast<INT_T>(client), &frame);
        std::lock_guard<std::mutex> lock(m_);
        results_.push_back(rc);
    }
    // After the fragment end and the finish, frame 0 is pushed once more to record what the module
    // answers to a frame after the playback ended.
    const int end = ravu_ipc_playback_send_fragment_end(client, &fragment);
    const int fin = ravu_ipc_playback_send_finish(static_cast<INT_T>(client));
    const int after = push(0);
    {
        std::lock_guard<std::mutex> lock(m_);
        results_.insert(results_.end(), {end, fin, after});
    }
    // Set only after the last append, so a true wait_done means results() is complete.
    done_ = true;
}

void FakeSd::download(UINT_T client)
{
    for (size_t i = 0; i < frames_.size(); ++i) {
        std::string& f = frames_[i];
        // Here the millisecond time comes before the pts, unlike the playback frame.
        STORAGE_FRAME_HEAD_S head{static_cast<UINT_T>(key_[i] ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME),
                                  static_cast<UINT_T>(f.size()), kFirstMs + i * 40, kFirstPts + i * 40000};
        const int rc = ravu_ipc_4_app_download_data(client, &head, reinterpret_cast<BYTE_T*>(f.data()));
        std::lock_guard<std::mutex> lock(m_);
        results_.push_back(rc);
    }
    // The 99 status is reported first, then 100.
    const int part = ravu_ipc_4_app_download_status(client, 99);
    const int whole = ravu_ipc_4_app_download_status(client, 100);
    {
        std::lock_guard<std::mutex> lock(m_);
        results_.insert(results_.end(), {part, whole});
    }
    done_ = true;
}

} // namespace transfertest
