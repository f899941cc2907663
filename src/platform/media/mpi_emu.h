// Controls of the host media-platform emulator, for tests and host runs. Nothing
// in the device build calls these.
//
// The emulator keeps the state of every object (pools, VI, VPSS, encoders, binds),
// answers out-of-order calls with error codes, and appends one JSON line per call
// to "/tmp/mpi_calls.jsonl" under the device root:
//   {"seq":12,"call":"HI_MPI_VI_StartPipe","args":[0],"ret":0}
// Encoder channels deliver access units cut from an Annex-B H.264 file (or one
// JPEG picture) while their whole chain runs: channel receiving, its bound VPSS
// channel enabled, the group started, the VI pipe started.
// Audio and region controls: mpi_emu_audio.h, mpi_emu_rgn.h.
#pragma once

#include <string>

#include "platform/media/mpi_venc.h"

// Device path of the call log.
#define MPI_EMU_CALL_DIR "/tmp"
#define MPI_EMU_CALL_LOG MPI_EMU_CALL_DIR "/mpi_calls.jsonl"
// A live view adds some 13 KB a second: at this size the log becomes
// MPI_EMU_CALL_LOG_OLD (the one before is dropped) and starts again, so a
// long run keeps at most twice this.
#define MPI_EMU_CALL_LOG_OLD MPI_EMU_CALL_LOG ".1"
#define MPI_EMU_CALL_LOG_LIMIT (8L * 1024 * 1024)

// Forgets every object, fixture choice, hook and injected failure, stops the frame
// and audio timers, removes audio recordings and canvas dumps, and starts a new
// call log. Callers stop their own threads first.
void mpi_emu_reset();

// Stream source of encoder channels whose picture is w x h. input_width selects the
// file only while the VI device runs at that input width (0: any input), so a
// rebuild for another input format shows up in the decoded output. Paths are host
// paths. Without a choice a channel reads the device path "/res/emu/<w>x<h>.h264"
// (JPEG: ".jpg").
void mpi_emu_set_h264_file(HI_U32 w, HI_U32 h, const std::string& path, HI_U32 input_width = 0);
void mpi_emu_set_jpeg_file(HI_U32 w, HI_U32 h, const std::string& path, HI_U32 input_width = 0);

// Time between two access units of a channel; 40000 by default. 0 delivers as fast
// as the consumer takes them.
void mpi_emu_set_frame_interval_us(HI_U32 interval_us);

// A stalled channel delivers nothing (chn -1: every channel).
void mpi_emu_set_stall(VENC_CHN chn, bool stall);
// A held frame timer does not run, as on a host that gives it no CPU; frames
// then come only when a wait on the channels times out (the chip's encoder
// keeps its own time).
void mpi_emu_hold_frame_timer(bool held);
// Delivers up to n access units at once (bounded by the stream buffer depth).
void mpi_emu_burst(VENC_CHN chn, unsigned n);
// Access units delivered by the channel since it was created.
unsigned long mpi_emu_delivered(VENC_CHN chn);
// Steady-clock microseconds at which the channel's newest access unit was released.
HI_U64 mpi_emu_last_release_us(VENC_CHN chn);

// The nth call (1: the next one) named `call` returns `code` without effect. Names
// are the function names, "open:<device path>" and "ioctl:<request name>".
void mpi_emu_fail_call(const std::string& call, unsigned nth, HI_S32 code);
// The next `count` calls named `call` fail, armed at once: a thread calling it
// meanwhile cannot slip a good call in between.
void mpi_emu_fail_calls(const std::string& call, unsigned count, HI_S32 code);

// Handles of the emulated driver node (device path, e.g. "/dev/acodec") opened
// through DeviceIo_Open and not yet closed.
unsigned mpi_emu_open_driver_handles(const std::string& node);

// Chip id reported by HI_MPI_SYS_GetChipId (default 0x3516E200).
void mpi_emu_set_chip_id(HI_U32 chip_id);

// Turns the call log off (benchmarks) or on.
void mpi_emu_set_call_log(bool on);
// The call log's rotation size in bytes (MPI_EMU_CALL_LOG_LIMIT until reset).
void mpi_emu_set_call_log_limit(long bytes);
