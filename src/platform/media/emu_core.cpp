// Control block, call log, failure injection and test controls of the emulator.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/device_path.h"
#include "platform/media/emu_state.h"
#include "platform/media/mpi_emu.h"

namespace mpi_emu
{

// The one control block lives in a function-local static. The helpers in this file take no lock
// themselves; the entry points shown here lock e.mu before calling them.
Emu& E()
{
    static Emu emu;
    return emu;
}

// Runs at program exit, when the static is destroyed. It closes the audio output recordings and
// the call log that are still open.
Emu::~Emu()
{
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

// Every rule for the name counts down once per call. The call on which a rule reaches zero fails
// with that rule's code. Example: a rule set with countdown 2 passes the first call and fails the
// second. If two rules reach zero on the same call, the first one's code wins, but both are used
// up. A rule at zero is kept and never fires again.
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

// Appends one JSON line per call. log_bytes tracks the file's size, so the limit is checked
// without asking the file for its position.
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
        // Asked once at the open: a position asked per line costs a system
        // call on every frame's calls.
        std::fseek(e.log, 0, SEEK_END);
        e.log_bytes = std::ftell(e.log);
    }
    // A negative fprintf result (a write error) counts as zero bytes.
    const auto count = [&e](int n) { e.log_bytes += n > 0 ? n : 0; };
    // The sequence number is raised before it is written, so the first line after a reset carries
    // 1.
    count(std::fprintf(e.log, "{\"seq\":%lu,\"call\":\"%s\",\"args\":[", ++e.log_seq, name));
    bool first = true;
    for (long long a : args) {
        count(std::fprintf(e.log, first ? "%lld" : ",%lld", a));
        first = false;
    }
    count(std::fprintf(e.log, "],\"ret\":%d}\n", ret));
    std::fflush(e.log);
    // The size is checked only after a whole line has been written. Lines are never split, and a
    // file can pass the limit by its last line.
    if (e.log_bytes >= e.log_limit) {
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
        // Both u32Num and VI_MAX_PIPE_NUM bound the loop, and pipe ids out of range are skipped.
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
    // The first bind whose destination is this encoder channel decides the result. If no bind
    // targets the channel, the chain does not run.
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
        // An extended channel runs only while the physical channel it binds to is enabled.
        if (c.ext) {
            const VPSS_CHN src = c.ext_attr.s32BindChn;
            return src >= 0 && src < VPSS_MAX_PHY_CHN_NUM && g.chn[src].enabled;
        }
        return true;
    }
    return false;
}

// DeliverFrame adds nothing to a queue that already holds 4 frames. A frame that comes due then is
// skipped, not counted as delivered.
const size_t kStreamBufferDepth = 4;

// The channel makes frames now (whether its buffer has room or not).
bool Delivers(const Emu& e, VENC_CHN c)
{
    const VencChn& v = e.venc[c];
    // A positive recv_left is a remaining frame count. A negative one never stops delivery, and
    // zero stops it.
    return v.created && v.receiving && !v.stall && v.src != nullptr && v.recv_left != 0 && ChainRuns(e, c);
}

// An interval of zero means unpaced; 1000 us then stands in as the step for StartPacer and the
// paced path.
std::chrono::microseconds FrameStep(const Emu& e)
{
    return std::chrono::microseconds(e.frame_interval_us == 0 ? 1000 : e.frame_interval_us);
}

} // namespace

// Frame stamps are microseconds on the steady clock, so they never jump with the wall clock.
HI_U64 SteadyUs(std::chrono::steady_clock::time_point t)
{
    return static_cast<HI_U64>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

int VencFd(Emu& e, VENC_CHN chn)
{
    return ReadyFdOpen(e.venc_fd[chn]);
}

// A JPEG fixture yields the whole file as every frame. An H.264 fixture yields its access units in
// turn, wrapping back to first_idr at the end. The queued frame points into the fixture's bytes,
// so the fixture has to outlive the frames queued from it.
void DeliverFrame(Emu& e, VENC_CHN chn, HI_U64 stamp_us)
{
    VencChn& v = e.venc[chn];
    if (v.queue.size() >= kStreamBufferDepth || !Delivers(e, chn)) {
        return;
    }
    const StreamFixture& fx = *v.src;
    Frame f;
    if (fx.jpeg) {
        f = {fx.bytes.data(), fx.bytes.size(), false, stamp_us};
    } else {
        if (v.pos >= fx.aus.size()) {
            v.pos = fx.first_idr;
        }
        // A requested IDR moves the position forward, wrapping at the end, to the next IDR unit.
        // It is served once.
        if (v.idr_requested) {
            v.idr_requested = false;
            size_t i = v.pos;
            while (!fx.aus[i].idr) {
                i = (i + 1 < fx.aus.size()) ? i + 1 : fx.first_idr;
            }
            v.pos = i;
        }
        const AccessUnit& au = fx.aus[v.pos++];
        f = {fx.bytes.data() + au.offset, au.len, au.idr, stamp_us};
    }
    if (v.recv_left > 0) {
        --v.recv_left;
    }
    v.queue.push_back(f);
    ++v.delivered;
    v.last_release_us = stamp_us;
    e.stream_cv.notify_all();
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
    e.venc[chn].queue.clear();
}

// The first frame comes due one step after the start. A second call leaves a running timer alone.
void StartPacer(Emu& e)
{
    if (!e.pacer_running) {
        e.pacer_running = true;
        e.frame_due = std::chrono::steady_clock::now() + FrameStep(e);
    }
}

void DeliverDue(Emu& e)
{
    if (!e.pacer_running) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (e.frame_interval_us == 0) {
        // Unpaced: a frame is ready whenever a channel's buffer is empty.
        for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
            const VencChn& v = e.venc[c];
            // A channel whose pack is still held gets no new frame until the pack is released.
            if (v.queue.empty() && !v.held) {
                DeliverFrame(e, c, SteadyUs(now));
            }
        }
        return;
    }
    const auto step = FrameStep(e);
    if (e.frame_due > now) {
        return;
    }
    bool any = false;
    for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM && !any; ++c) {
        any = Delivers(e, c);
    }
    // Moves the due time forward by whole steps, so frames stay on the same grid. Example: step 40
    // ms, due 10 ms, now 215 ms gives 5 steps and a due time of 210 ms. One frame stamped 210 ms
    // is then cut, and the due time becomes 250 ms. With no delivering channel, the due time
    // becomes 250 ms and nothing is cut.
    if (!any || e.frame_due < now - 4 * step) {
        // Nothing to cut, or fell far behind (debugger, loaded host): no burst
        // to catch up. The timer keeps its rhythm.
        e.frame_due += ((now - e.frame_due) / step) * step;
        if (!any) {
            e.frame_due += step;
            return;
        }
    }
    // Each due time offers every channel one frame with the same stamp. DeliverFrame skips
    // channels that are not running or whose queues are full.
    while (e.frame_due <= now) {
        for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
            DeliverFrame(e, c, SteadyUs(e.frame_due));
        }
        e.frame_due += step;
    }
}

// The maximum time point means the timer will bring this channel no frame.
std::chrono::steady_clock::time_point VencNextDue(const Emu& e, VENC_CHN chn)
{
    if (e.pacer_held || !e.pacer_running || e.frame_interval_us == 0 || !Delivers(e, chn)) {
        return std::chrono::steady_clock::time_point::max();
    }
    return e.frame_due;
}

void VencSetFds(Emu& e)
{
    for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
        const VencChn& v = e.venc[c];
        if (e.venc_fd[c].fd < 0) {
            continue; // nobody was handed its descriptor yet
        }
        const auto due = VencNextDue(e, c);
        // A channel with nothing due gets the zero time point.
        ReadyFdSet(e.venc_fd[c], !v.queue.empty(),
                   due == std::chrono::steady_clock::time_point::max()
                       ? std::chrono::steady_clock::time_point{}
                       : due);
    }
}

// Frames are cut first so that the descriptors reflect them. A held timer cuts nothing, but the
// descriptors are still refreshed.
void CatchUpAll(Emu& e)
{
    if (!e.pacer_held) {
        DeliverDue(e);
    }
    VencSetFds(e);
    AiCatchUpAll(e);
}

// Raising generation and notifying stream_cv wakes the waiters so they see their objects gone. The
// pacer, the fixtures and the failure rules are left as they are.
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
    std::lock_guard<std::mutex> lk(e.mu);
    // The timer is stopped before anything else, so the CatchUpAll at the end cuts no frame.
    e.pacer_running = false;
    e.pacer_held = false;
    DestroyAllObjects(e);
    ResetAudio(e);
    e.canvas_align = 1;
    // Clears the test hooks and staging buffers that ForgetChannel kept.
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
    // The default interval is 40000 us, that is 25 frames per second.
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
    CatchUpAll(e); // every descriptor reads empty, no timer runs
}

void mpi_emu_set_h264_file(HI_U32 w, HI_U32 h, const std::string& path, HI_U32 input_width)
{
    std::lock_guard<std::mutex> lk(E().mu);
    // A fixture is keyed by the JPEG flag, width, height and input width. A later call for the
    // same key replaces the path.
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
    // Frames owed under the old interval are cut at the old step before the new interval takes
    // effect.
    CatchUpAll(E()); // what the old interval owed
    E().frame_interval_us = interval_us;
    CatchUpAll(E());
}

void mpi_emu_set_stall(VENC_CHN chn, bool stall)
{
    std::lock_guard<std::mutex> lk(E().mu);
    CatchUpAll(E());
    for (VENC_CHN c = 0; c < VENC_MAX_CHN_NUM; ++c) {
        // A negative channel number applies the stall to every channel.
        if (chn < 0 || c == chn) {
            E().venc[c].stall = stall;
        }
    }
    CatchUpAll(E());
}

void mpi_emu_hold_frame_timer(bool held)
{
    std::lock_guard<std::mutex> lk(E().mu);
    CatchUpAll(E());
    E().pacer_held = held;
    // Let go: what the timer owes comes now, as from a timer given the CPU again.
    CatchUpAll(E());
}

// Cuts up to n frames at once, all with the same stamp. The 4-frame buffer and the channel's
// running state still apply, so n = 10 on an empty queue queues 4.
void mpi_emu_burst(VENC_CHN chn, unsigned n)
{
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM) {
        return;
    }
    std::lock_guard<std::mutex> lk(E().mu);
    CatchUpAll(E());
    const HI_U64 now = SteadyUs(std::chrono::steady_clock::now());
    for (unsigned i = 0; i < n; ++i) {
        DeliverFrame(E(), chn, now);
    }
    CatchUpAll(E());
}

unsigned long mpi_emu_delivered(VENC_CHN chn)
{
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(E().mu);
    CatchUpAll(E()); // true when read: what the chip made by now
    return E().venc[chn].delivered;
}

HI_U64 mpi_emu_last_release_us(VENC_CHN chn)
{
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(E().mu);
    CatchUpAll(E());
    return E().venc[chn].last_release_us;
}

// The nth call from now on fails once with the code. nth = 0 never fires.
void mpi_emu_fail_call(const std::string& call, unsigned nth, HI_S32 code)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().fail_rules[call].push_back({nth, code});
}

// Adds one rule for each countdown from 1 to count, so each of the next count calls fails.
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

// The limit is checked after each written line, so a smaller limit takes effect on the next logged
// call.
void mpi_emu_set_call_log_limit(long bytes)
{
    std::lock_guard<std::mutex> lk(E().mu);
    E().log_limit = bytes;
}
