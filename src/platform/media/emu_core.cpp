// Control block, call log, failure injection and test controls of the emulator.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/device_path.h"
#include "platform/media/emu_state.h"
#include "platform/media/mpi_emu.h"
#include "platform/thread_name.h"

namespace mpi_emu
{

Emu& E()
{
    static Emu emu;
    return emu;
}

Emu::~Emu()
{
    {
        std::lock_guard<std::mutex> lk(mu);
        pacer_stop = true;
    }
    pacer_cv.notify_all();
    if (pacer.joinable()) {
        pacer.join();
    }
    StopAudioPacer(*this);
    for (auto& dev : ao_rec) {
        for (FILE*& f : dev) {
            if (f != nullptr) {
                std::fclose(f);
            }
        }
    }
    if (log != nullptr) {
        std::fclose(log);
    }
}

bool TakeInjected(Emu& e, const char* name, HI_S32* code)
{
    auto it = e.fail_rules.find(name);
    if (it == e.fail_rules.end()) {
        return false;
    }
    bool hit = false;
    for (auto& rule : it->second) {
        if (rule.countdown > 0 && --rule.countdown == 0 && !hit) {
            hit = true;
            *code = rule.code;
        }
    }
    return hit;
}

void LogCall(Emu& e, const char* name, Args args, HI_S32 ret)
{
    if (!e.log_on) {
        return;
    }
    if (e.log == nullptr) {
        plat_mkdirs(MPI_EMU_CALL_DIR);
        e.log = plat_fopen(MPI_EMU_CALL_LOG, "a");
        if (e.log == nullptr) {
            return;
        }
    }
    std::fprintf(e.log, "{\"seq\":%lu,\"call\":\"%s\",\"args\":[", ++e.log_seq, name);
    bool first = true;
    for (long long a : args) {
        std::fprintf(e.log, first ? "%lld" : ",%lld", a);
        first = false;
    }
    std::fprintf(e.log, "],\"ret\":%d}\n", ret);
    std::fflush(e.log);
    if (std::ftell(e.log) >= e.log_limit) {
        std::fclose(e.log);
        e.log = nullptr; // the next call starts a new one
        std::rename(plat_device_path(MPI_EMU_CALL_LOG).c_str(),
                    plat_device_path(MPI_EMU_CALL_LOG_OLD).c_str());
    }
}

namespace
{

bool ViRunning(const Emu& e)
{
    for (const ViDev& dev : e.vi_dev) {
        if (!dev.enabled) {
            continue;
        }
        for (HI_U32 i = 0; i < dev.bind.u32Num && i < VI_MAX_PIPE_NUM; ++i) {
            const VI_PIPE p = dev.bind.PipeId[i];
            if (p >= 0 && p < VI_MAX_PIPE_NUM && e.vi_pipe[p].started) {
                return true;
            }
        }
    }
    return false;
}

// The whole chain feeding an encoder channel runs.
bool ChainRuns(const Emu& e, VENC_CHN chn)
{
    if (!e.sys_up || !ViRunning(e)) {
        return false;
    }
    for (const Bind& b : e.binds) {
        if (b.dst.enModId != HI_ID_VENC || b.dst.s32ChnId != chn) {
            continue;
        }
        if (b.src.enModId != HI_ID_VPSS || b.src.s32DevId < 0 || b.src.s32DevId >= VPSS_MAX_GRP_NUM ||
            b.src.s32ChnId < 0 || b.src.s32ChnId >= VPSS_MAX_CHN_NUM) {
            return false;
        }
        const VpssGrp& g = e.vpss[b.src.s32DevId];
        const VpssChn& c = g.chn[b.src.s32ChnId];
        if (!g.created || !g.started || !c.enabled) {
            return false;
        }
        if (c.ext) {
            const VPSS_CHN src = c.ext_attr.s32BindChn;
            return src >= 0 && src < VPSS_MAX_PHY_CHN_NUM && g.chn[src].enabled;
        }
        return true;
    }
    return false;
}

const size_t kStreamBufferDepth = 4;

void SignalFd(int fd)
{
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        std::perror("mpi emulator: eventfd");
    }
}

void Unsignal(Emu& e, VENC_CHN chn)
{
    uint64_t v;
    if (read(e.venc_fd[chn], &v, sizeof v) < 0) {
        // already drained
    }
}

// Some channel delivers, and every channel that does still holds its last
// frame unread.
bool NothingTaken(const Emu& e)
{
    if (e.frame_interval_us == 0) {
        return false;
    }
    bool any = false;
    for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
        const VencChn& v = e.venc[c];
        if (!v.created || !v.receiving || v.stall || v.src == nullptr || v.recv_left == 0 ||
            !ChainRuns(e, c)) {
            continue;
        }
        if (v.queue.empty() && !v.held) {
            return false;
        }
        any = true;
    }
    return any;
}

void PacerLoop()
{
    plat_thread_name("emu_venc");
    Emu& e = E();
    std::unique_lock<std::mutex> lk(e.mu);
    while (!e.pacer_stop) {
        if (e.pacer_held) {
            e.pacer_cv.wait(lk, [&] { return e.pacer_stop || !e.pacer_held; });
            continue;
        }
        // A consumer may have released what was due meanwhile and moved the time on.
        const auto due = e.frame_due;
        e.pacer_cv.wait_until(lk, due, [&] { return e.pacer_stop || e.pacer_held; });
        if (e.pacer_stop || e.pacer_held) {
            continue;
        }
        if (NothingTaken(e)) {
            // Nobody reads now (the chip's encoder interrupt would wake no
            // one): wait for a take instead of ticking at frame rate. Its
            // frames are released then, as owed by the clock.
            e.pacer_parked = true;
            e.pacer_cv.wait(lk, [&] { return e.pacer_stop || e.pacer_held || !e.pacer_parked; });
            e.pacer_parked = false;
            continue;
        }
        e.signals_held = true;
        DeliverDue(e);
        e.signals_held = false;
        std::array<unsigned, VENC_MAX_CHN_NUM> owed{};
        std::array<int, VENC_MAX_CHN_NUM> fds{};
        std::swap(owed, e.signals_owed);
        bool any = false;
        for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
            fds[c] = e.venc_fd[c];
            any = any || owed[c] != 0;
        }
        if (!any) {
            continue;
        }
        // Each frame's signal after the lock is released: the reader it wakes
        // takes the frame at once, one wake for the frames of both channels.
        lk.unlock();
        for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
            for (unsigned i = 0; i < owed[c]; ++i) {
                SignalFd(fds[c]);
            }
        }
        e.stream_cv.notify_all();
        lk.lock();
    }
}

std::chrono::microseconds FrameStep(const Emu& e)
{
    return std::chrono::microseconds(e.frame_interval_us == 0 ? 1000 : e.frame_interval_us);
}

} // namespace

int VencFd(Emu& e, VENC_CHN chn)
{
    if (e.venc_fd[chn] <= 0) {
        e.venc_fd[chn] = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    }
    return e.venc_fd[chn];
}

void DeliverFrame(Emu& e, VENC_CHN chn)
{
    VencChn& v = e.venc[chn];
    if (!v.created || !v.receiving || v.stall || v.src == nullptr || v.recv_left == 0 ||
        v.queue.size() >= kStreamBufferDepth || !ChainRuns(e, chn)) {
        return;
    }
    const StreamFixture& fx = *v.src;
    Frame f;
    if (fx.jpeg) {
        f = {fx.bytes.data(), fx.bytes.size(), false};
    } else {
        if (v.pos >= fx.aus.size()) {
            v.pos = fx.first_idr;
        }
        if (v.idr_requested) {
            v.idr_requested = false;
            size_t i = v.pos;
            while (!fx.aus[i].idr) {
                i = (i + 1 < fx.aus.size()) ? i + 1 : fx.first_idr;
            }
            v.pos = i;
        }
        const AccessUnit& au = fx.aus[v.pos++];
        f = {fx.bytes.data() + au.offset, au.len, au.idr};
    }
    if (v.recv_left > 0) {
        --v.recv_left;
    }
    v.queue.push_back(f);
    ++v.delivered;
    v.last_release_us = static_cast<HI_U64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
    VencFd(e, chn);
    if (e.signals_held) {
        ++e.signals_owed[chn];
        return;
    }
    SignalFd(e.venc_fd[chn]);
    e.stream_cv.notify_all();
}

void DrainStaleSignals(Emu& e, VENC_CHN chn)
{
    uint64_t n;
    while (e.venc_fd[chn] > 0 && read(e.venc_fd[chn], &n, sizeof n) > 0) {
    }
}

void ForgetChannel(VencChn& v)
{
    // Test hooks and the staging buffer survive: a pack taken before the channel went
    // away may still be read by its taker.
    VencChn fresh;
    fresh.offset = v.offset;
    fresh.stall = v.stall;
    fresh.delivered = v.delivered;
    fresh.staging = std::move(v.staging);
    v = std::move(fresh);
}

void DropChannelStreams(Emu& e, VENC_CHN chn)
{
    UnparkPacer(e);
    VencChn& v = e.venc[chn];
    for (size_t i = 0; i < v.queue.size(); ++i) {
        Unsignal(e, chn);
    }
    v.queue.clear();
}

void StartPacer(Emu& e)
{
    if (!e.pacer.joinable()) {
        e.pacer_stop = false;
        e.pacer_running = true;
        e.frame_due = std::chrono::steady_clock::now() + FrameStep(e);
        e.pacer = std::thread(PacerLoop);
    }
}

bool AudioOrRegionCall(const char* name)
{
    return std::strncmp(name, "HI_MPI_A", 8) == 0 || std::strncmp(name, "HI_MPI_RGN", 10) == 0;
}

void UnparkPacer(Emu& e)
{
    if (e.pacer_parked) {
        e.pacer_parked = false;
        e.pacer_cv.notify_all();
    }
}

void DeliverDue(Emu& e)
{
    if (!e.pacer_running) {
        return;
    }
    const bool paced = e.frame_interval_us != 0;
    const auto step = FrameStep(e);
    const auto now = std::chrono::steady_clock::now();
    if (e.frame_due < now - 4 * step) {
        e.frame_due = now; // fell far behind (debugger, loaded host): do not burst to catch up
    }
    while (e.frame_due <= now) {
        e.frame_due += step;
        for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
            const VencChn& v = e.venc[c];
            if (!paced && (!v.queue.empty() || v.held)) {
                continue;
            }
            DeliverFrame(e, c);
        }
    }
}

void DestroyAllObjects(Emu& e)
{
    for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
        DropChannelStreams(e, c);
        ForgetChannel(e.venc[c]);
    }
    e.vpss = {};
    e.vi_dev = {};
    e.vi_pipe = {};
    e.binds.clear();
    ++e.generation;
    e.stream_cv.notify_all();
    DestroyAudio(e);
    DestroyRegions(e);
}

} // namespace mpi_emu

using namespace mpi_emu;

void mpi_emu_reset()
{
    Emu& e = E();
    {
        std::lock_guard<std::mutex> lk(e.mu);
        e.pacer_stop = true;
        e.pacer_running = false;
        e.pacer_held = false;
    }
    e.pacer_cv.notify_all();
    if (e.pacer.joinable()) {
        e.pacer.join();
    }
    StopAudioPacer(e);
    std::lock_guard<std::mutex> lk(e.mu);
    e.pacer_stop = false;
    DestroyAllObjects(e);
    ResetAudio(e);
    e.canvas_align = 1;
    for (VencChn& v : e.venc) {
        v = VencChn{};
    }
    e.vb_configured = e.vb_up = e.sys_up = false;
    e.vb_cfg = {};
    e.vi_vpss_mode = {};
    e.chip_id = 0x3516E200;
    e.mod_h264 = e.mod_h265 = e.mod_jpeg = {};
    e.dev_fds.clear();
    e.mipi = {};
    e.fixture_files.clear();
    e.frame_interval_us = 40000;
    e.fail_rules.clear();
    e.log_on = true;
    if (e.log != nullptr) {
        std::fclose(e.log);
        e.log = nullptr;
    }
    e.log_seq = 0;
    std::remove(plat_device_path(MPI_EMU_CALL_LOG).c_str());
    std::remove(plat_device_path(MPI_EMU_CALL_LOG_OLD).c_str());
    e.log_limit = MPI_EMU_CALL_LOG_LIMIT;
}

void mpi_emu_set_h264_file(HI_U32 w, HI_U32 h, const std::string& path, HI_U32 input_width)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().fixture_files[{false, w, h, input_width}] = path;
}

void mpi_emu_set_jpeg_file(HI_U32 w, HI_U32 h, const std::string& path, HI_U32 input_width)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().fixture_files[{true, w, h, input_width}] = path;
}

void mpi_emu_set_frame_interval_us(HI_U32 interval_us)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().frame_interval_us = interval_us;
    UnparkPacer(E());
}

void mpi_emu_set_stall(VENC_CHN chn, bool stall)
{
    std::lock_guard<std::mutex> lk(E().mu);
    for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
        if (chn < 0 || c == chn) {
            E().venc[c].stall = stall;
        }
    }
    UnparkPacer(E());
}

void mpi_emu_hold_frame_timer(bool held)
{
    {
        std::lock_guard<std::mutex> lk(E().mu);
        E().pacer_held = held;
    }
    E().pacer_cv.notify_all();
}

void mpi_emu_burst(VENC_CHN chn, unsigned n)
{
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM) {
        return;
    }
    std::lock_guard<std::mutex> lk(E().mu);
    for (unsigned i = 0; i < n; ++i) {
        DeliverFrame(E(), chn);
    }
}

unsigned long mpi_emu_delivered(VENC_CHN chn)
{
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(E().mu);
    return E().venc[chn].delivered;
}

HI_U64 mpi_emu_last_release_us(VENC_CHN chn)
{
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(E().mu);
    return E().venc[chn].last_release_us;
}

void mpi_emu_fail_call(const std::string& call, unsigned nth, HI_S32 code)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().fail_rules[call].push_back({nth, code});
}

void mpi_emu_fail_calls(const std::string& call, unsigned count, HI_S32 code)
{
    std::lock_guard<std::mutex> lk(E().mu);
    for (unsigned nth = 1; nth <= count; ++nth) {
        E().fail_rules[call].push_back({nth, code});
    }
}

void mpi_emu_set_chip_id(HI_U32 chip_id)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().chip_id = chip_id;
}

void mpi_emu_set_call_log(bool on)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().log_on = on;
}

void mpi_emu_set_call_log_limit(long bytes)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().log_limit = bytes;
}
