// Frame lists between the caller's thread and the engine's sender. A video
// frame is packetized at once and kept, with its packets, in the video list
// for sending and for repair: the ARQ index finds a sent packet by its RTP
// sequence number when a NACK asks for it. Audio frames wait in the audio list.
//
// Every list call takes the list's mutex, except the ARQ calls, which only the
// engine thread makes (it also runs check_limit, which clears ARQ slots).
// The ARQ index is keyed by the 16-bit RTP sequence number as it went on the
// wire (zero-extended): the sender stores that number in the packet's `seq`
// and NACK repair looks up the 16-bit numbers of the FCI entries, so a repair
// after the sequence number wraps still finds its packet.
//
// Frames and audio frames taken out of a list belong to the caller, who must
// give them back (destroy / free) before the list is destroyed.
#pragma once

#include "rtc/rtp/rtc_frame.h"

#include <cstdint>

struct ravu_p2p_rtc_packetized_frame {
    LIST_HEAD link;
    ravu_p2p_rtc_rtp_packet* current; // send cursor
    int frame_type;
    uint32_t len;
    uint64_t timestamp;
    uint64_t time_ms; // pts / 1000
    LIST_HEAD packets;
    uint32_t number; // in its list, from 1
    int32_t reserved;
    uint32_t total_packet_number;
};

struct ravu_p2p_rtc_frame_list;

// Packetized frame.
ravu_p2p_rtc_packetized_frame* ravu_p2p_rtc_packetized_frame_create(ravu_p2p_memory_pool* pool,
                                                                    const ravu_p2p_rtc_frame_t* frame);
// Returns every packet of `packets` to its pool, a batch under one lock
// (clearing its ARQ slot in `list`, if given, while that slot still holds it),
// and leaves the list empty.
void ravu_p2p_rtc_packets_free(ravu_p2p_rtc_frame_list* list, LIST_HEAD* packets);
// Returns every packet to its pool as ravu_p2p_rtc_packets_free does and
// frees the frame.
void ravu_p2p_rtc_packetized_frame_destroy(ravu_p2p_rtc_frame_list* list,
                                           ravu_p2p_rtc_packetized_frame* frame);
ravu_p2p_rtc_rtp_packet* ravu_p2p_rtc_packetized_frame_get_first_packet(ravu_p2p_rtc_packetized_frame* frame);
ravu_p2p_rtc_rtp_packet* ravu_p2p_rtc_packetized_frame_get_last_packet(ravu_p2p_rtc_packetized_frame* frame);
ravu_p2p_rtc_rtp_packet*
ravu_p2p_rtc_packetized_frame_get_current_packet(ravu_p2p_rtc_packetized_frame* frame);
ravu_p2p_rtc_rtp_packet*
ravu_p2p_rtc_packetized_frame_shift_current_packet(ravu_p2p_rtc_packetized_frame* frame);

// Video frame list. Null on failure.
ravu_p2p_rtc_frame_list* ravu_p2p_rtc_frame_list_create(uint32_t frame_count, uint32_t packet_count,
                                                        uint32_t min_free_packets, uint32_t packet_size);
void ravu_p2p_rtc_frame_list_destroy(ravu_p2p_rtc_frame_list* list);
// The pool the list's frames are packetized into.
ravu_p2p_memory_pool* ravu_p2p_rtc_frame_list_get_packet_pool(ravu_p2p_rtc_frame_list* list);
// 0, or -1 (null argument or closed list: the frame stays with the caller).
int ravu_p2p_rtc_frame_list_push_back(ravu_p2p_rtc_frame_list* list, ravu_p2p_rtc_packetized_frame* frame);
// 0 and the oldest frame (null when empty), or -1 when closed.
int ravu_p2p_rtc_frame_list_pop_front(ravu_p2p_rtc_frame_list* list, ravu_p2p_rtc_packetized_frame** frame);
ravu_p2p_rtc_packetized_frame* ravu_p2p_rtc_frame_list_get_current_frame(ravu_p2p_rtc_frame_list* list);
ravu_p2p_rtc_packetized_frame* ravu_p2p_rtc_frame_list_shift_current_frame(ravu_p2p_rtc_frame_list* list);
// Drops the oldest frames while they are max_age_ms older than the newest or
// the packet pool has fewer free blocks than the list's minimum.
void ravu_p2p_rtc_frame_list_check_limit(ravu_p2p_rtc_frame_list* list, uint64_t max_age_ms);
void ravu_p2p_rtc_frame_list_close(ravu_p2p_rtc_frame_list* list);
int ravu_p2p_rtc_frame_list_get_status(ravu_p2p_rtc_frame_list* list); // 0 open, -1 closed
// Engine thread only.
int ravu_p2p_rtc_frame_list_arq_set_packet(ravu_p2p_rtc_frame_list* list, uint32_t seq,
                                           ravu_p2p_rtc_rtp_packet* pkt);
int ravu_p2p_rtc_frame_list_arq_find_packet(ravu_p2p_rtc_frame_list* list, uint32_t seq,
                                            ravu_p2p_rtc_rtp_packet** pkt);
uint32_t ravu_p2p_rtc_frame_list_arq_size(ravu_p2p_rtc_frame_list* list);
// Empties the packet's slot if it still holds this packet.
void ravu_p2p_rtc_frame_list_arq_release(ravu_p2p_rtc_frame_list* list, const ravu_p2p_rtc_rtp_packet* pkt);

// Audio frame list. A frame is a pool block: this record, then `frame.size`
// bytes at `frame.buf`.
struct ravu_p2p_rtc_audio_frame {
    LIST_HEAD link;
    ravu_p2p_rtc_frame_t frame;
};

struct ravu_p2p_rtc_audio_frame_list;

ravu_p2p_rtc_audio_frame_list* ravu_p2p_rtc_audio_frame_list_create(uint32_t frame_count,
                                                                    uint32_t frame_size);
// Every queued frame back to the pool, then the pool and the list.
void ravu_p2p_rtc_audio_frame_list_destroy(ravu_p2p_rtc_audio_frame_list* list);
// A frame from the list's pool (null when none is free), and its return.
ravu_p2p_rtc_audio_frame* ravu_p2p_rtc_audio_frame_list_alloc_frame(ravu_p2p_rtc_audio_frame_list* list);
void ravu_p2p_rtc_audio_frame_list_free_frame(ravu_p2p_rtc_audio_frame* frame);
int ravu_p2p_rtc_audio_frame_list_push_back(ravu_p2p_rtc_audio_frame_list* list,
                                            ravu_p2p_rtc_audio_frame* frame);
int ravu_p2p_rtc_audio_frame_list_pop_front(ravu_p2p_rtc_audio_frame_list* list,
                                            ravu_p2p_rtc_audio_frame** frame);
uint32_t ravu_p2p_rtc_audio_frame_list_get_count(ravu_p2p_rtc_audio_frame_list* list);
void ravu_p2p_rtc_audio_frame_list_close(ravu_p2p_rtc_audio_frame_list* list);
int ravu_p2p_rtc_audio_frame_list_get_status(ravu_p2p_rtc_audio_frame_list* list);
