// remote_file.h — the image file as the CHD library sees it: reads become range
// transfers over the link, with re-requests, a record of recent reads for
// failure recovery, and reads asked for in pieces.
#pragma once

#include "chd.h"
#include "remote/arrival_record.h"
#include "remote/chunk_cache.h"
#include "state_lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int READ_LOG_SLOTS = 16;
constexpr int GAP_HISTORY = 8;

// The one pending range transfer. Only the reader changes active, base and
// dest; the reader claims new ranges in arrivals and the receiver records
// what comes. The receiver wakes the reader only through signals: when the
// bytes asked for are complete, when a chunk came damaged, or when a stream
// starts after a request; everything else the reader finds at its own
// deadline.
struct range_transfer {
    bool active = false;
    uint32_t base = 0;
    uint8_t* dest = nullptr;
    arrival_record arrivals;
    uint32_t signals = 0;
    // A chunk came damaged and none has come since: unless one comes soon to
    // show the gap, the oldest request's missing bytes are asked again.
    bool damaged = false;
    mono_clock::time_point damaged_at{};
    bool chunk_since_request = false;
    mono_clock::time_point last_request{};
    mono_clock::time_point last_chunk{};
    bool in_pieces = false;  // a prefetch: further pieces are asked for before sector replies
    // When each request of the arrival record went out, by its sequence
    // number; requests up to stamped_seq have their time.
    mono_clock::time_point asked_at[ARRIVAL_ASKS_MAX];
    uint32_t stamped_seq = 0;
};

// Offsets read since remote_log_begin.
struct read_log {
    bool active = false;
    bool overflowed = false;
    bool gave_up = false;   // a transfer ended short: the host went silent
    bool gave_way = false;  // a prefetch stopped short for a demand
    int count = 0;
    uint32_t offsets[READ_LOG_SLOTS];
    uint32_t lengths[READ_LOG_SLOTS];
};

// Bytes that answer the next read of exactly their range, once, without a
// request: a decoder's vote over damaged attempts.
struct replay_range {
    const uint8_t* bytes = nullptr;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// What the remote file keeps between calls, under three ownership rules: the
// transfer and the line's history are shared by the reader and the receiver
// under state_lock; the read record, the file's size and position belong to
// the reader, the one thread inside the CHD library (the worker during an
// open, the decoder otherwise; they never overlap, their hand-over is through
// state_lock); the counters are atomic, read by the statistics.
struct remote_file_state {
    range_transfer transfer GUARDED_BY(state_lock);
    // The decoder's reads are a prefetch, asked for in pieces; a demand for
    // another hunk makes them give way.
    bool reads_in_pieces GUARDED_BY(state_lock) = false;
    bool giving_way GUARDED_BY(state_lock) = false;
    // The gaps between the last file chunks of a stream.
    int64_t recent_gap_us[GAP_HISTORY] GUARDED_BY(state_lock) = {};
    int gap_next GUARDED_BY(state_lock) = 0;
    // The host's recent turnarounds, line-wide like the gaps: from a request,
    // or from the end of the answer before it when that came later, to the
    // first chunk of its answer. So an answer that waited behind earlier
    // answers on the line does not count as a host that takes its time.
    int64_t recent_turnaround_us[GAP_HISTORY] GUARDED_BY(state_lock) = {};
    int turnaround_next GUARDED_BY(state_lock) = 0;
    mono_clock::time_point last_chunk_on_line GUARDED_BY(state_lock){};
    // Reader only.
    read_log recent_reads;
    bool reads_fresh = false;
    replay_range replay;
    // Reader only: set by the open sequence before chd_open_core_file, then
    // moved by the CHD library's seeks and reads; position may pass size.
    uint64_t size = 0;
    uint64_t position = 0;
    // Where completed ranges go and repeated reads are answered from. Set
    // before the first read (a test's own cache) and never changed after.
    chunk_cache_state* chunks = &server_chunk_cache;
    // Atomic: added to by the receiver (bytes new to a transfer), read and
    // cleared by the statistics.
    std::atomic<uint32_t> file_data_bytes{0};
    // Atomic: added to by the reader's re-requests and the decoder's retries,
    // read (never cleared) by the statistics.
    std::atomic<uint32_t> resend_count{0};
};

// The server's one remote file: the receiver's and the disc service's calls
// hand it to the functions below.
extern remote_file_state server_remote;

// The CHD library's file object for r; its callbacks read over the link.
core_file remote_file_of(remote_file_state& r);
// The server's, for server_remote.
extern core_file remote_file;

// Delivers one MSG_FILE_DATA payload (offset LE32 + data) to the pending
// transfer. Called by the receiver without state_lock.
void accept_file_data(remote_file_state& r, const uint8_t* payload, size_t length);

// A file-data chunk came damaged: unless the next chunk shows where the gap
// is, the missing bytes are asked for again shortly; the request is written
// when state_lock is released.
void request_resend(remote_file_state& r) REQUIRES(state_lock);

// True while a remote_fread waits for its range.
bool transfer_is_active(const remote_file_state& r) REQUIRES(state_lock);

// Failure recovery: remote_log_begin() starts recording the offsets of every
// read made from now on (served from the cache or fetched; the header at 0 is
// always fetched and is left out); remote_log_drop() removes those ranges from
// the chunk cache so that the next attempt fetches them from the host again,
// and ends the record, as remote_log_end() does when the ranges proved good.
// remote_log_gave_up() tells whether a read since remote_log_begin() ended
// short because the host stopped answering: asking again at once would only
// repeat the silent periods, so such a failure is not retried.
void remote_log_begin(remote_file_state& r);
void remote_log_drop(remote_file_state& r);
void remote_log_end(remote_file_state& r);
// The range the reads since remote_log_begin() asked for, when there was
// exactly one (a hunk's stored bytes); false otherwise.
bool remote_log_single_range(const remote_file_state& r, uint32_t* offset, uint32_t* length);
// The next read of exactly this range is answered from bytes (kept by the
// caller until then), once, with no request and no chunk-cache lookup.
void remote_replay_once(remote_file_state& r, uint32_t offset, const uint8_t* bytes, uint32_t length);
bool remote_log_gave_up(const remote_file_state& r);
// A prefetch that stopped short because a demand for another hunk came.
bool remote_log_gave_way(const remote_file_state& r);

// While on, reads neither come from the chunk cache nor go into it: for
// bytes that no check proves, such as the track metadata, which a flipped
// byte would otherwise falsify for every later open. Set by the thread
// inside the CHD library, like the file's position.
void remote_read_fresh(remote_file_state& r, bool on);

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
void remote_read_in_pieces(remote_file_state& r, bool on) REQUIRES(state_lock);
bool ask_prefetch_piece(remote_file_state& r, sending_guard& hold, uint32_t length) REQUIRES(state_lock);  // false when no piece is due
uint32_t prefetch_bytes_unasked(const remote_file_state& r) REQUIRES(state_lock);  // of the read in flight, when it goes in pieces; else 0
int prefetch_ranges_in_flight(const remote_file_state& r) REQUIRES(state_lock);    // its requests still to be answered; 0 when it goes whole
void fetch_rest_now(remote_file_state& r, sending_guard& hold) REQUIRES(state_lock);
void give_way_to_demand(remote_file_state& r) REQUIRES(state_lock);

