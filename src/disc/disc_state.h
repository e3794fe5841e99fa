// disc_state.h — what the request worker, the decoder thread and start-up share: the image
// being served, the hunk cache and the hand-over of hunks between the two threads.
//
// Requests to the decoder go only through demand_hunk and prefetch_hunk; a writer sets one
// under state_lock and signals decoder_wake. Results show up in hunk_cache, which find_slot
// searches under the same lock. The server has one instance (disc, handed to each thread's
// body by main); a test builds its own.
#pragma once

#include "chd.h"
#include "disc/track_table.h"
#include "kalvo_wire.h"
#include "state_lock.h"

#include <atomic>
#include <cstdint>

constexpr uint32_t CHD_FRAME_BYTES = 2448;  // 2352 sector bytes + 96 subcode bytes
constexpr int HUNK_SLOTS = 24;

struct hunk_slot {
    int32_t hunk = -1;    // -1 while empty or being filled
    uint32_t stamp = 0;   // lru_clock at the last fill or use; 0 since the install
    uint8_t* buffer = nullptr;  // image_hunkbytes bytes; null before the first open
};

// A command for the request worker: 'O' open (value: the image size), 'S'
// sector, 'C' checked sector (tag: its reply's), 'X' flush (value: its tag),
// 'P' a statistics report.
struct disc_command {
    int32_t type;
    int32_t value;
    uint8_t tag;  // of a checked read
};

constexpr uint32_t QUEUE_SLOTS = 8;  // one stays free: at most 7 commands wait
constexpr uint32_t OVERFLOW_SLOTS = 4096;

// The commands waiting, in arrival order, and the statistics reports owed.
// The receiver adds, the request worker takes; all under state_lock.
struct command_ring {
    disc_command command_queue[QUEUE_SLOTS] GUARDED_BY(state_lock) = {};
    uint32_t head GUARDED_BY(state_lock) = 0;  // oldest waiting command
    uint32_t tail GUARDED_BY(state_lock) = 0;  // where the next one goes
    disc_command overflow[OVERFLOW_SLOTS] GUARDED_BY(state_lock) = {};
    uint32_t overflow_head GUARDED_BY(state_lock) = 0;
    uint32_t overflow_count GUARDED_BY(state_lock) = 0;
    uint32_t stats_owed GUARDED_BY(state_lock) = 0;
};

// What the disc service counts for the statistics report and the admin's lines. Each counter
// has one writer, a relaxed add or store on its path; the monitor reads them, and clears the
// ones its report covers in one exchange each (so an update between reading and clearing is
// neither lost nor counted twice).
struct disc_counters {
    // atomic: written by the decoder (each chd_read, whatever its outcome), read and cleared by
    // the statistics report.
    std::atomic<uint32_t> decode_count{0};
    std::atomic<uint32_t> decode_time_total_us{0};
    std::atomic<uint32_t> decode_time_max_us{0};  // raised with raise_max
    // atomic: written by the request worker, read and cleared by the statistics report: the
    // longest wait of a sector for its hunk, and the sector replies sent.
    std::atomic<uint32_t> wait_time_max_us{0};  // raised with raise_max
    std::atomic<uint32_t> sectors_sent{0};
    // atomic: written by the request worker, read by the service log; never cleared. The replies
    // that carried zeros in place of the sector, and the opens since start.
    std::atomic<uint32_t> sectors_unserved{0};
    std::atomic<uint32_t> opens_succeeded{0};
    std::atomic<uint32_t> opens_failed{0};
    // atomic: written by the request worker, read by the service log: the tracks of the image
    // being served, 0 while none (from the start of an open on).
    std::atomic<int32_t> served_track_count{0};
    // atomic: written by the receiver, read by the statistics report and the service log; never
    // cleared. Commands dropped beyond the queue and its overflow ring.
    std::atomic<uint32_t> commands_dropped{0};
};

struct disc_state {
    // Null while no image is open or an open runs. Set only by the worker's open, and changed
    // only while decoder_busy is clear.
    chd_file* current_image GUARDED_BY(state_lock) = nullptr;
    // Moved on by each open; a decode begun under another generation is discarded.
    uint32_t open_generation GUARDED_BY(state_lock) = 0;
    // Moved on by each flush; a sector waiting for its hunk gives up when it moves.
    uint32_t flush_generation GUARDED_BY(state_lock) = 0;
    // The size of every slot's buffer. Request worker only: it alone sizes the buffers, while
    // no image is installed.
    uint32_t image_hunkbytes = 0;
    uint32_t image_totalhunks GUARDED_BY(state_lock) = 0;
    uint32_t frames_per_hunk GUARDED_BY(state_lock) = 0;
    // A hunk number is in at most one slot: only the decoder puts one there, and only for a
    // hunk no slot holds. A slot being filled reads -1, so nobody copies out of a buffer being
    // written; while decoder_busy is set nobody changes the buffers or current_image.
    hunk_slot hunk_cache[HUNK_SLOTS] GUARDED_BY(state_lock);
    uint32_t lru_clock GUARDED_BY(state_lock) = 0;  // stamps the slots; moved on at each fill or use
    // The decoder's targets: the hunk a sector waits for, then the one asked for ahead; -1
    // for none. Set by the worker, cleared by the decoder once it is done with one.
    int32_t demand_hunk GUARDED_BY(state_lock) = -1;
    int32_t prefetch_hunk GUARDED_BY(state_lock) = -1;
    // The hunk the decoder reads outside the lock, and whether it reads one. Decoder only
    // writes them.
    int32_t decoding_hunk GUARDED_BY(state_lock) = -1;
    bool decoder_busy GUARDED_BY(state_lock) = false;
    // The last hunk whose decode failed for good, and a count of such failures: a failed hunk
    // is never cached, so a sector waiting for it learns of the failure here instead of
    // waiting for a slot that never fills. Decoder only writes them (an open clears the first).
    int32_t failed_hunk GUARDED_BY(state_lock) = -1;
    uint32_t hunk_failures GUARDED_BY(state_lock) = 0;
    // The receiver's commands for the worker (command_queue.h).
    command_ring commands;
    // The image's tracks. Request worker only: written by its open, read by its sector
    // replies; the first track_count entries are valid.
    track_entry track_table[MAX_TRACKS] = {};
    // Written by the worker under state_lock (0 from the start of an open on); the worker
    // reads it without.
    int track_count = 0;
    // Request worker only: the size of each slot's buffer (0 while there are none), and the
    // size of the image last opened, whose cached chunks a re-open of the same size keeps.
    uint32_t buffer_hunkbytes = 0;
    uint32_t last_open_size = 0;
    // Request worker only: the reply being assembled. The raw sector sits at the same place in
    // both forms: a bare reply is its status byte and the sector, a checked one the whole
    // buffer.
    uint8_t reply_buffer[CHECKED_REPLY_BYTES] = {};
    // Each counter says its writer and readers.
    disc_counters counters;

    // Index of the slot holding hunk, or -1.
    int find_slot(int32_t hunk) const REQUIRES(state_lock);
    // Marks every slot empty: an open, with state_lock held.
    void empty_all_slots() REQUIRES(state_lock);
};

// The server's instance. main hands it to the threads; nothing else names it.
extern disc_state disc;

// Raises a maximum counter without losing a concurrent read-and-clear.
void raise_max(std::atomic<uint32_t>& counter, uint32_t value);
