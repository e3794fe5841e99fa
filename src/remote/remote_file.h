// remote_file.h — the image file as the CHD library sees it: reads become range
// transfers over the link, with re-requests, a record of recent reads for
// failure recovery, and reads asked for in pieces.
#pragma once

#include "chd.h"
#include "state_lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The CHD library's file object; its callbacks read over the link.
extern core_file remote_file;
// Set by the open sequence before chd_open_core_file.
extern uint64_t remote_file_size;
extern uint64_t remote_file_position;

// Delivers one MSG_FILE_DATA payload (offset LE32 + data) to the pending
// transfer. Called by the receiver without state_lock.
void accept_file_data(const uint8_t* payload, size_t length);

// A file-data chunk came damaged: unless the next chunk shows where the gap
// is, the missing bytes are asked for again shortly; the request is written
// when state_lock is released.
void request_resend() REQUIRES(state_lock);

// True while a remote_fread waits for its range.
bool transfer_is_active() REQUIRES(state_lock);

// Failure recovery: remote_log_begin() starts recording the offsets of every
// read made from now on (served from the cache or fetched; the header at 0 is
// always fetched and is left out); remote_log_drop() removes those ranges from
// the chunk cache so that the next attempt fetches them from the host again,
// and ends the record, as remote_log_end() does when the ranges proved good.
// remote_log_gave_up() tells whether a read since remote_log_begin() ended
// short because the host stopped answering: asking again at once would only
// repeat the silent periods, so such a failure is not retried.
void remote_log_begin();
void remote_log_drop();
void remote_log_end();
// The range the reads since remote_log_begin() asked for, when there was
// exactly one (a hunk's stored bytes); false otherwise.
bool remote_log_single_range(uint32_t* offset, uint32_t* length);
// The next read of exactly this range is answered from bytes (kept by the
// caller until then), once, with no request and no chunk-cache lookup.
void remote_replay_once(uint32_t offset, const uint8_t* bytes, uint32_t length);
bool remote_log_gave_up();
// A prefetch that stopped short because a demand for another hunk came.
bool remote_log_gave_way();

// While on, reads neither come from the chunk cache nor go into it: for
// bytes that no check proves, such as the track metadata, which a flipped
// byte would otherwise falsify for every later open. Set by the thread
// inside the CHD library, like remote_file_position.
void remote_read_fresh(bool on);

// A read in pieces (a prefetch): while on, which the decoder sets before it
// reads a prefetched hunk, each read asks first for what pace_first_request
// gives, and the request worker asks for further pieces (ask_prefetch_piece)
// or the rest (fetch_rest_now); a demand for another hunk makes the read stop
// once what was asked for has come (give_way_to_demand). When and how much is
// decided in remote/prefetch_pacing.h. All but remote_read_in_pieces need
// state_lock held; that one is called by the decoder with state_lock held,
// while it has no read in flight. Every request of a transfer takes its turn
// on the line under state_lock, in the order its range was claimed, and is
// written once the lock is released: the host answers in order, and a piece
// that overtook the range before it would come back first and read as a gap.
void remote_read_in_pieces(bool on) REQUIRES(state_lock);
bool ask_prefetch_piece(sending_guard& hold, uint32_t length) REQUIRES(state_lock);  // false when no piece is due
uint32_t prefetch_bytes_unasked() REQUIRES(state_lock);  // of the read in flight, when it goes in pieces; else 0
int prefetch_ranges_in_flight() REQUIRES(state_lock);    // its requests still to be answered; 0 when it goes whole
void fetch_rest_now(sending_guard& hold) REQUIRES(state_lock);
void give_way_to_demand() REQUIRES(state_lock);

// Statistics counters.
extern std::atomic<uint32_t> file_data_bytes;
extern std::atomic<uint32_t> resend_count;
