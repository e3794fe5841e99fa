// remote_file.cpp — the image file as the CHD library sees it: every read is
// a range transfer over the link.
//
// The reading thread (the request worker during an open, the decoder thread
// during chd_read) sends MSG_FILE_REQUEST frames for the range and waits; the
// receiver copies each MSG_FILE_DATA chunk straight into the reader's buffer.
// A gap in the chunks, or a stream that stops short, is asked for again
// within about one round trip, and only what is missing is asked for again
// (arrival_record.h); a request that nothing answers is asked again after
// each silent period, and after TRANSFER_RETRIES of them the read gives up
// with a short count. Completed ranges go into the chunk cache. A read may
// be asked for in pieces (a prefetch, paced by the request worker); which
// pieces, how big and when is decided in remote/prefetch_pacing.h, and this
// file only claims and sends them.

#include "remote/remote_file.h"

#include "remote/arrival_record.h"
#include "remote/chunk_cache.h"
#include "remote/image_identity.h"
#include "remote/prefetch_pacing.h"
#include "state_lock.h"

#include "link/link.h"

#include <algorithm>
#include <chrono>
#include <cstring>

std::atomic<uint32_t> file_data_bytes{0};
std::atomic<uint32_t> resend_count{0};

uint64_t remote_file_size = 0;
uint64_t remote_file_position = 0;

namespace {

constexpr int TRANSFER_WAIT_MS = 300;
constexpr int TRANSFER_RETRIES = 30;
// The least wait before a re-request: after a damaged chunk, and the floor of
// the quiet time.
constexpr int64_t RESEND_INTERVAL_MS = 30;
constexpr uint32_t HEADER_CHECK_MAX = 128;
constexpr int READ_LOG_SLOTS = 16;

using steady = mono_clock;

constexpr auto SILENT_PERIOD = std::chrono::milliseconds(TRANSFER_WAIT_MS);
constexpr auto RESEND_INTERVAL = std::chrono::milliseconds(RESEND_INTERVAL_MS);
// A stream that stops short is asked again after this many of the line's
// recent frame gaps, kept between the resend throttle and the silent period.
constexpr int QUIET_GAPS = 4;
constexpr int GAP_HISTORY = 8;
// Re-requests after the host's turnaround, without progress, before the
// reader waits whole silent periods.
constexpr int QUICK_RETRIES = 2;

struct file_span {
    uint32_t offset;
    uint32_t length;
};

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
    steady::time_point damaged_at{};
    bool chunk_since_request = false;
    steady::time_point last_request{};
    steady::time_point last_chunk{};
    bool in_pieces = false;  // a prefetch: further pieces are asked for before sector replies
    // When each request of the arrival record went out, by its sequence
    // number; requests up to stamped_seq have their time.
    steady::time_point asked_at[ARRIVAL_ASKS_MAX];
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

// What the remote file keeps between calls, under two ownership rules: the
// transfer and the line's history are shared by the reader and the receiver
// under state_lock; the read record belongs to the reader, the one thread
// inside the CHD library (the worker during an open, the decoder otherwise;
// they never overlap, their hand-over is through state_lock), like
// remote_file_position.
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
    steady::time_point last_chunk_on_line GUARDED_BY(state_lock){};
    // Reader only.
    read_log recent_reads;
    bool reads_fresh = false;
    replay_range replay;
};

// The server's one remote file; the CHD library's file object carries it to
// the callbacks, and the receiver's and the disc service's calls reach it here.
remote_file_state server_remote;

void log_read(remote_file_state& r, uint32_t offset, uint32_t length)
{
    if (!r.recent_reads.active || offset == 0)
        return;
    if (r.recent_reads.count == READ_LOG_SLOTS) {
        r.recent_reads.overflowed = true;
        return;
    }
    r.recent_reads.offsets[r.recent_reads.count] = offset;
    r.recent_reads.lengths[r.recent_reads.count++] = length;
}

bool take_replay(remote_file_state& r, uint32_t base, uint32_t n, uint8_t* dest)
{
    if (!r.replay.bytes || r.replay.offset != base || r.replay.length != n)
        return false;
    std::memcpy(dest, r.replay.bytes, n);
    r.replay = replay_range{};
    return true;
}

// The widest of the line's recent frame gaps within answers; zero without a
// history.
steady::duration widest_gap(const remote_file_state& r) REQUIRES(state_lock)
{
    return std::chrono::microseconds(*std::max_element(r.recent_gap_us, r.recent_gap_us + GAP_HISTORY));
}

// The quiet time after which a stream that stopped short is asked again:
// a few of the line's recent frame gaps, within the throttle and the silent
// period. Without a history it is the silent period.
steady::duration quiet_time(const remote_file_state& r) REQUIRES(state_lock)
{
    steady::duration widest = widest_gap(r);
    if (widest == steady::duration::zero())
        return SILENT_PERIOD;
    return std::clamp<steady::duration>(QUIET_GAPS * widest, RESEND_INTERVAL, SILENT_PERIOD);
}

// When an answer nobody has seen yet is overdue: the longest of the host's
// recent turnarounds and the line time of its first chunk (a frame gap), with
// one gap to spare; within the throttle and the silent period. Zero while
// the host's turnaround is not known.
steady::duration answer_overdue(const remote_file_state& r) REQUIRES(state_lock)
{
    steady::duration turnaround =
        std::chrono::microseconds(*std::max_element(r.recent_turnaround_us, r.recent_turnaround_us + GAP_HISTORY));
    if (turnaround == steady::duration::zero())
        return turnaround;
    return std::clamp<steady::duration>(turnaround + 2 * widest_gap(r), RESEND_INTERVAL, SILENT_PERIOD);
}

// The first chunk of the answer to request seq came: the host's turnaround
// for it goes into the history.
void note_turnaround(remote_file_state& r, steady::time_point now, uint32_t seq) REQUIRES(state_lock)
{
    if (r.transfer.stamped_seq - seq > ARRIVAL_ASKS_MAX)
        return;
    steady::time_point from = std::max(r.transfer.asked_at[seq % ARRIVAL_ASKS_MAX], r.last_chunk_on_line);
    auto turnaround = std::chrono::duration_cast<std::chrono::microseconds>(now - from);
    r.recent_turnaround_us[r.turnaround_next] = std::max<int64_t>(1, turnaround.count());
    r.turnaround_next = (r.turnaround_next + 1) % GAP_HISTORY;
}

void note_request(remote_file_state& r, steady::time_point now) REQUIRES(state_lock)
{
    r.transfer.last_request = now;
    r.transfer.chunk_since_request = false;
    for (; r.transfer.stamped_seq != r.transfer.arrivals.next_seq; ++r.transfer.stamped_seq)
        r.transfer.asked_at[r.transfer.stamped_seq % ARRIVAL_ASKS_MAX] = now;
}

// A chunk with data inside the pending range came: the line is busy. The
// first one after a request wakes the reader, whose deadline moves from the
// silent period to the stream's quiet time. The gap before the first chunk
// of an answer is the host's turnaround, not a frame gap of a stream, and
// stays out of the gap history.
void note_chunk(remote_file_state& r, steady::time_point now, bool starts_answer) REQUIRES(state_lock)
{
    if (!r.transfer.chunk_since_request) {
        ++r.transfer.signals;
        reader_wake.signal();
    } else if (!starts_answer) {
        // At least 1, so that back-to-back chunks still count as a history.
        auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - r.transfer.last_chunk);
        r.recent_gap_us[r.gap_next] = std::max<int64_t>(1, gap.count());
        r.gap_next = (r.gap_next + 1) % GAP_HISTORY;
    }
    r.transfer.last_chunk = now;
    r.transfer.chunk_since_request = true;
}

// When the reader asks again if nothing more comes: one quiet time after a
// stream that stopped inside the answer to a request, one silent period after
// a request that nothing answered. Sooner while the host is known to answer
// quickly (a chunk came within the last silent period): a stream that stopped
// at the end of one answer while a later request (a prefetch piece, asked for
// as that answer came in) has not been answered, or a request that nothing
// has answered (a small read of one chunk, or a re-request, lost whole, with
// no later request to show it), is asked again after the longest of the
// host's recent turnarounds and two frame gaps (answer_overdue). A host
// that pauses before its answers has shown those pauses and is not asked
// twice. At most QUICK_RETRIES such re-requests without progress, and they
// are not counted among the TRANSFER_RETRIES: a host gone silent still sees
// every silent period.
struct retry_deadline {
    steady::time_point at;
    bool quick = false;
};

retry_deadline silent_deadline(const remote_file_state& r, steady::time_point now, int quick_used) REQUIRES(state_lock)
{
    steady::time_point since = std::max(r.transfer.last_chunk, r.transfer.last_request);
    const arrival_ask* oldest = arrival_oldest(r.transfer.arrivals);
    if (r.transfer.chunk_since_request && oldest && oldest->cursor > oldest->start)
        return {since + quiet_time(r)};
    steady::duration overdue = answer_overdue(r);
    bool answering = now - r.last_chunk_on_line < SILENT_PERIOD;
    if (oldest && quick_used < QUICK_RETRIES && answering && overdue > steady::duration::zero())
        return {since + overdue, true};
    return {since + SILENT_PERIOD};
}

// Asks for bytes of the transfer not yet asked for, up to length of them;
// a new request, not a re-request. state_lock held.
file_span claim(remote_file_state& r, steady::time_point now, uint32_t length) REQUIRES(state_lock)
{
    arrival_span span = arrival_claim(r.transfer.arrivals, length);
    if (span.length > 0)
        note_request(r, now);
    return {r.transfer.base + span.start, span.length};
}

file_span claim_rest(remote_file_state& r, steady::time_point now) REQUIRES(state_lock)
{
    r.transfer.in_pieces = false;
    return claim(r, now, r.transfer.arrivals.length - r.transfer.arrivals.requested);
}

uint32_t bytes_unasked(const remote_file_state& r) REQUIRES(state_lock)
{
    const arrival_record& a = r.transfer.arrivals;
    return r.transfer.active && r.transfer.in_pieces ? a.length - a.requested : 0;
}

// What the pacing rules need to know of the transfer. state_lock held.
pacing_snapshot pacing_of_transfer(const remote_file_state& r, steady::time_point now) REQUIRES(state_lock)
{
    pacing_snapshot s;
    s.bytes_unasked = bytes_unasked(r);
    s.giving_way = r.giving_way;
    auto idle = now - std::max(r.transfer.last_request, r.transfer.last_chunk);
    s.line_idle_us = std::chrono::duration_cast<std::chrono::microseconds>(idle).count();
    return s;
}

// Queued with state_lock held, like every request of a transfer, and written
// once the lock is released: the worker claims prefetch pieces of the same
// transfer, and a piece that left ahead of the range before it would come
// back first and read as a gap.
void queue_file_request(sending_guard& hold, uint32_t offset, uint32_t length) REQUIRES(state_lock)
{
    uint8_t frame[KALVO_REPLY_HEAD + QUEUED_PAYLOAD_MAX];
    queue_encoded_frame_in_order(hold, frame, kalvo_encode_file_request({offset, length}, frame, sizeof frame));
}

void send_span(sending_guard& hold, file_span span) REQUIRES(state_lock)
{
    if (span.length > 0)
        queue_file_request(hold, span.offset, span.length);
}

// Sends re-requests for missing spans of the read, smallest offset first. A
// prefetch in pieces may ask for its rest with them (pace_rest_after_loss).
void send_reasks(remote_file_state& r, sending_guard& hold, steady::time_point now, const arrival_span* spans, int count) REQUIRES(state_lock)
{
    r.transfer.damaged = false;
    if (count == 0)
        return;
    note_request(r, now);
    for (int i = 0; i < count; ++i) {
        resend_count.fetch_add(1, std::memory_order_relaxed);
        queue_file_request(hold, r.transfer.base + spans[i].start, spans[i].length);
    }
    if (pace_rest_after_loss(pacing_of_transfer(r, now)))
        send_span(hold, claim_rest(r, now));
}

// The holes that no request will bring any more: a later chunk showed them.
void reask_lost(remote_file_state& r, sending_guard& hold, steady::time_point now) REQUIRES(state_lock)
{
    arrival_span spans[ARRIVAL_HOLES_MAX];
    send_reasks(r, hold, now, spans, arrival_reask_lost(r.transfer.arrivals, spans));
}

void wait_signal(remote_file_state& r, sending_guard& hold, steady::time_point deadline) REQUIRES(state_lock)
{
    uint32_t seen = r.transfer.signals;
    while (r.transfer.signals == seen && hold.wait_until(reader_wake, deadline)) {
    }
}

// Waits, with state_lock held through hold, until the transfer is complete or
// TRANSFER_RETRIES re-requests after silent periods went unanswered. Every
// chunk that arrives starts the count again.
void wait_for_range(remote_file_state& r, sending_guard& hold) REQUIRES(state_lock)
{
    const arrival_record& arrivals = r.transfer.arrivals;
    uint32_t progress_seen = arrivals.received;
    int retries = 0;
    int quick = 0;
    arrival_span spans[ARRIVAL_HOLES_MAX];
    while (arrivals.received < arrivals.length) {
        if (arrivals.received != progress_seen) {
            progress_seen = arrivals.received;
            retries = quick = 0;
        }
        steady::time_point now = steady::now();
        if (!arrival_missing(arrivals)) {
            // Everything asked for so far has come: a prefetch between pieces.
            pace_step step = pace_between_pieces(pacing_of_transfer(r, now));
            if (step.move == pace_move::stop)
                return;
            if (step.move == pace_move::wait)
                wait_signal(r, hold, now + std::chrono::microseconds(step.wait_us));
            else
                send_span(hold, claim_rest(r, now));
            continue;
        }
        steady::time_point damage_end = r.transfer.damaged_at + RESEND_INTERVAL;
        if (r.transfer.damaged && now >= damage_end) {
            send_reasks(r, hold, now, spans, arrival_reask_oldest(r.transfer.arrivals, spans));
            continue;
        }
        retry_deadline deadline = silent_deadline(r, now, quick);
        if (now < deadline.at) {
            wait_signal(r, hold, r.transfer.damaged ? std::min(deadline.at, damage_end) : deadline.at);
            continue;
        }
        if (!deadline.quick && retries == TRANSFER_RETRIES)
            return;
        ++(deadline.quick ? quick : retries);
        send_reasks(r, hold, now, spans, arrival_reask_all(r.transfer.arrivals, spans));
    }
}

// Every byte of a transfer crossed the line after its first request went
// out, so on a serial line the transfer lasts at least their line time. One
// that came faster (a pseudo-terminal written at memory speed) shows that
// the output's reckoning of line time means nothing here. Only transfers of
// a kilobyte or more, whose line time outweighs the clock's granularity.
void check_line_pace(steady::time_point asked, uint32_t received)
{
    constexpr uint32_t PACE_PROOF_BYTES = 1024;
    if (received < PACE_PROOF_BYTES)
        return;
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - asked).count();
    if (uint64_t(took) < uint64_t(received) * LINE_BYTE_NS / 2)
        note_line_outpaced();
}

// Runs the transfer of n bytes at base into dest; returns the bytes received.
uint32_t fetch_range(remote_file_state& r, uint32_t base, uint32_t n, uint8_t* dest)
{
    sending_guard hold(state_lock);  // the requests go out as it waits and at its end
    if (r.reads_in_pieces && r.giving_way)
        return 0;  // a demand is waiting: this prefetch asks for nothing more
    r.transfer = range_transfer{};
    r.transfer.dest = dest;
    arrival_begin(r.transfer.arrivals, n);
    r.transfer.base = base;
    r.transfer.in_pieces = r.reads_in_pieces;
    r.transfer.active = true;
    steady::time_point asked = steady::now();
    file_span first = claim(r, asked, pace_first_request(r.reads_in_pieces, n));
    // A receiver blocked on a full command queue must re-check: with a
    // transfer pending it spills into the overflow list instead, or it would
    // never deliver the file data this reader waits for.
    receiver_wake.signal();
    send_span(hold, first);
    wait_for_range(r, hold);
    r.transfer.active = false;  // from here on accept_file_data drops every chunk
    uint32_t received = arrival_prefix(r.transfer.arrivals);
    check_line_pace(asked, received);
    return received;
}

// The header is read at every open. The cache is kept only when it holds the
// same header and that header names the content; anything else may mean the
// cache holds another image of the same size.
void check_header(const uint8_t* fresh, uint32_t n)
{
    if (n <= HEADER_CHECK_MAX) {
        uint8_t cached[HEADER_CHECK_MAX];
        bool same = chunk_cache_lookup(0, n, cached) && std::memcmp(cached, fresh, n) == 0;
        if (!same || !header_names_content(fresh, n))
            chunk_cache_reset();
    }
    chunk_hits.store(0, std::memory_order_relaxed);
    chunk_misses.store(0, std::memory_order_relaxed);
}

// The state a callback works on: the one its file object carries.
remote_file_state& state_of(core_file* file) { return *static_cast<remote_file_state*>(file->argp); }

uint64_t remote_fsize(core_file*) { return remote_file_size; }

size_t remote_fread(void* buffer, size_t size, size_t count, core_file* file)
{
    remote_file_state& r = state_of(file);
    if (size == 0 || remote_file_position >= remote_file_size)
        return 0;
    uint64_t wanted = uint64_t(size) * uint64_t(count);
    uint64_t left = remote_file_size - remote_file_position;
    auto n = uint32_t(wanted > left ? left : wanted);
    auto base = uint32_t(remote_file_position);
    auto* dest = static_cast<uint8_t*>(buffer);
    log_read(r, base, n);
    if (take_replay(r, base, n, dest)) {
        remote_file_position += n;
        return n / size;
    }
    // Position 0 always goes to the host, so a changed image is noticed.
    if (base != 0 && !r.reads_fresh && chunk_cache_lookup(base, n, dest)) {
        expected_frame_not_coming();  // no request goes out for this read
        remote_file_position += n;
        return n / size;
    }
    uint32_t received = fetch_range(r, base, n, dest);
    if (received != n && r.recent_reads.active) {
        state_guard hold(state_lock);
        (r.reads_in_pieces && r.giving_way ? r.recent_reads.gave_way : r.recent_reads.gave_up) = true;
    }
    if (received == n) {
        if (base == 0)
            check_header(dest, n);
        if (!r.reads_fresh)
            chunk_cache_insert(base, dest, n);
    }
    remote_file_position += received;
    return received / size;
}

int remote_fclose(core_file*) { return 0; }

int remote_fseek(core_file*, int64_t offset, int whence)
{
    uint64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? remote_file_position : remote_file_size;
    remote_file_position = from + uint64_t(offset);
    return 0;
}

}  // namespace

core_file remote_file = {&server_remote, remote_fsize, remote_fread, remote_fclose, remote_fseek};

void accept_file_data(const uint8_t* payload, size_t length)
{
    remote_file_state& r = server_remote;
    if (length < 4)
        return;
    uint32_t offset = load_le32(payload);
    auto data_length = uint32_t(length - 4);
    sending_guard hold(state_lock);  // re-requests for what the chunk showed lost go out at its end
    if (!r.transfer.active || data_length == 0)
        return;
    bool inside = false;
    arrival_record& arrivals = r.transfer.arrivals;
    uint32_t answer_seq = 0;
    bool starts_answer = arrival_starts_answer(arrivals, offset - r.transfer.base, &answer_seq);
    uint32_t fresh = arrival_accept(arrivals, offset - r.transfer.base, payload + 4, data_length, r.transfer.dest, &inside);
    if (!inside)
        return;  // late, stale or oversize: dropped, and it shows no gap
    steady::time_point now = steady::now();
    if (starts_answer)
        note_turnaround(r, now, answer_seq);
    note_chunk(r, now, starts_answer);
    r.last_chunk_on_line = now;
    r.transfer.damaged = false;
    file_data_bytes.fetch_add(fresh, std::memory_order_relaxed);
    reask_lost(r, hold, now);
    if (!arrival_missing(arrivals)) {
        ++r.transfer.signals;
        reader_wake.signal();
    }
}

// A damaged chunk does not say where it was. The next chunk shows the gap
// (its bytes are asked for then); if none comes within RESEND_INTERVAL, the
// reader asks again for what the oldest request had still to bring.
void request_resend()
{
    remote_file_state& r = server_remote;
    if (!r.transfer.active || !arrival_missing(r.transfer.arrivals))
        return;
    r.transfer.damaged = true;
    r.transfer.damaged_at = steady::now();
    ++r.transfer.signals;
    reader_wake.signal();
}

bool transfer_is_active() { return server_remote.transfer.active; }

void remote_log_begin()
{
    remote_file_state& r = server_remote;
    r.recent_reads = read_log{};
    r.recent_reads.active = true;
}

bool remote_log_gave_up()
{
    const read_log& log = server_remote.recent_reads;
    return log.active && log.gave_up;
}

bool remote_log_gave_way()
{
    const read_log& log = server_remote.recent_reads;
    return log.active && log.gave_way;
}

void remote_read_in_pieces(bool on)
{
    remote_file_state& r = server_remote;
    r.reads_in_pieces = on;
    r.giving_way = false;
}

bool ask_prefetch_piece(sending_guard& hold, uint32_t length)
{
    remote_file_state& r = server_remote;
    if (!r.transfer.active || !r.transfer.in_pieces || r.giving_way || bytes_unasked(r) == 0)
        return false;
    send_span(hold, claim(r, steady::now(), length));
    return true;
}

uint32_t prefetch_bytes_unasked() { return bytes_unasked(server_remote); }

int prefetch_ranges_in_flight()
{
    remote_file_state& r = server_remote;
    return r.transfer.active && r.transfer.in_pieces ? arrival_in_flight(r.transfer.arrivals) : 0;
}

void fetch_rest_now(sending_guard& hold)
{
    remote_file_state& r = server_remote;
    if (!r.transfer.active || r.transfer.arrivals.requested == r.transfer.arrivals.length)
        return;
    send_span(hold, claim_rest(r, steady::now()));
}

void give_way_to_demand()
{
    remote_file_state& r = server_remote;
    if (!r.reads_in_pieces || r.giving_way)
        return;
    r.giving_way = true;
    ++r.transfer.signals;
    reader_wake.signal();
}

void remote_log_drop()
{
    remote_file_state& r = server_remote;
    if (!r.recent_reads.active)
        return;
    if (r.recent_reads.overflowed)
        chunk_cache_reset();
    else
        for (int i = 0; i < r.recent_reads.count; ++i)
            chunk_cache_remove(r.recent_reads.offsets[i]);
    r.recent_reads = read_log{};
}

void remote_log_end() { server_remote.recent_reads = read_log{}; }

bool remote_log_single_range(uint32_t* offset, uint32_t* length)
{
    remote_file_state& r = server_remote;
    if (!r.recent_reads.active || r.recent_reads.overflowed || r.recent_reads.count != 1)
        return false;
    *offset = r.recent_reads.offsets[0];
    *length = r.recent_reads.lengths[0];
    return true;
}

void remote_replay_once(uint32_t offset, const uint8_t* bytes, uint32_t length)
{
    remote_file_state& r = server_remote;
    r.replay = {bytes, offset, length};
}

void remote_read_fresh(bool on) { server_remote.reads_fresh = on; }
