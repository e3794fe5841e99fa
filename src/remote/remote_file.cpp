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

// The CHD library's file object carries it to the callbacks (remote_file).
remote_file_state server_remote;

namespace {

using steady = mono_clock;

constexpr int TRANSFER_WAIT_MS = 300;
constexpr int TRANSFER_RETRIES = 30;
// The least wait before a re-request: after a damaged chunk, and the floor of
// the quiet time.
constexpr int64_t RESEND_INTERVAL_MS = 30;
constexpr uint32_t HEADER_CHECK_MAX = 128;

constexpr auto SILENT_PERIOD = std::chrono::milliseconds(TRANSFER_WAIT_MS);
constexpr auto RESEND_INTERVAL = std::chrono::milliseconds(RESEND_INTERVAL_MS);
// A stream that stops short is asked again after this many of the line's
// recent frame gaps, kept between the resend throttle and the silent period.
constexpr int QUIET_GAPS = 4;
// Re-requests after the host's turnaround, without progress, before the
// reader waits whole silent periods.
constexpr int QUICK_RETRIES = 2;

struct file_span {
    uint32_t offset;
    uint32_t length;
};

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
        r.resend_count.fetch_add(1, std::memory_order_relaxed);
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
void check_header(chunk_cache_state& chunks, const uint8_t* fresh, uint32_t n)
{
    if (n <= HEADER_CHECK_MAX) {
        uint8_t cached[HEADER_CHECK_MAX];
        bool same = chunk_cache_lookup(chunks, 0, n, cached) && std::memcmp(cached, fresh, n) == 0;
        if (!same || !header_names_content(fresh, n))
            chunk_cache_reset(chunks);
    }
    chunks.hits.store(0, std::memory_order_relaxed);
    chunks.misses.store(0, std::memory_order_relaxed);
}

// The state a callback works on: the one its file object carries.
remote_file_state& state_of(core_file* file) { return *static_cast<remote_file_state*>(file->argp); }

uint64_t remote_fsize(core_file* file) { return state_of(file).size; }

size_t remote_fread(void* buffer, size_t size, size_t count, core_file* file)
{
    remote_file_state& r = state_of(file);
    if (size == 0 || r.position >= r.size)
        return 0;
    uint64_t wanted = uint64_t(size) * uint64_t(count);
    uint64_t left = r.size - r.position;
    auto n = uint32_t(wanted > left ? left : wanted);
    auto base = uint32_t(r.position);
    auto* dest = static_cast<uint8_t*>(buffer);
    log_read(r, base, n);
    if (take_replay(r, base, n, dest)) {
        r.position += n;
        return n / size;
    }
    // Position 0 always goes to the host, so a changed image is noticed.
    if (base != 0 && !r.reads_fresh && chunk_cache_lookup(*r.chunks, base, n, dest)) {
        expected_frame_not_coming();  // no request goes out for this read
        r.position += n;
        return n / size;
    }
    uint32_t received = fetch_range(r, base, n, dest);
    if (received != n && r.recent_reads.active) {
        state_guard hold(state_lock);
        (r.reads_in_pieces && r.giving_way ? r.recent_reads.gave_way : r.recent_reads.gave_up) = true;
    }
    if (received == n) {
        if (base == 0)
            check_header(*r.chunks, dest, n);
        if (!r.reads_fresh)
            chunk_cache_insert(*r.chunks, base, dest, n);
    }
    r.position += received;
    return received / size;
}

int remote_fclose(core_file*) { return 0; }

int remote_fseek(core_file* file, int64_t offset, int whence)
{
    remote_file_state& r = state_of(file);
    uint64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r.position : r.size;
    r.position = from + uint64_t(offset);
    return 0;
}

}  // namespace

core_file remote_file_of(remote_file_state& r) { return {&r, remote_fsize, remote_fread, remote_fclose, remote_fseek}; }

core_file remote_file = {&server_remote, remote_fsize, remote_fread, remote_fclose, remote_fseek};

void accept_file_data(remote_file_state& r, const uint8_t* payload, size_t length)
{
    kalvo_file_data chunk;
    if (!kalvo_decode_file_data(payload, length, &chunk))
        return;
    uint32_t offset = chunk.offset;
    auto data_length = uint32_t(chunk.length);
    sending_guard hold(state_lock);  // re-requests for what the chunk showed lost go out at its end
    if (!r.transfer.active || data_length == 0)
        return;
    bool inside = false;
    arrival_record& arrivals = r.transfer.arrivals;
    uint32_t answer_seq = 0;
    bool starts_answer = arrival_starts_answer(arrivals, offset - r.transfer.base, &answer_seq);
    uint32_t fresh = arrival_accept(arrivals, offset - r.transfer.base, chunk.data, data_length, r.transfer.dest, &inside);
    if (!inside)
        return;  // late, stale or oversize: dropped, and it shows no gap
    steady::time_point now = steady::now();
    if (starts_answer)
        note_turnaround(r, now, answer_seq);
    note_chunk(r, now, starts_answer);
    r.last_chunk_on_line = now;
    r.transfer.damaged = false;
    r.file_data_bytes.fetch_add(fresh, std::memory_order_relaxed);
    reask_lost(r, hold, now);
    if (!arrival_missing(arrivals)) {
        ++r.transfer.signals;
        reader_wake.signal();
    }
}

// A damaged chunk does not say where it was. The next chunk shows the gap
// (its bytes are asked for then); if none comes within RESEND_INTERVAL, the
// reader asks again for what the oldest request had still to bring.
void request_resend(remote_file_state& r)
{
    if (!r.transfer.active || !arrival_missing(r.transfer.arrivals))
        return;
    r.transfer.damaged = true;
    r.transfer.damaged_at = steady::now();
    ++r.transfer.signals;
    reader_wake.signal();
}

bool transfer_is_active(const remote_file_state& r) { return r.transfer.active; }

void remote_log_begin(remote_file_state& r)
{
    r.recent_reads = read_log{};
    r.recent_reads.active = true;
}

bool remote_log_gave_up(const remote_file_state& r)
{
    const read_log& log = r.recent_reads;
    return log.active && log.gave_up;
}

bool remote_log_gave_way(const remote_file_state& r)
{
    const read_log& log = r.recent_reads;
    return log.active && log.gave_way;
}

void remote_read_in_pieces(remote_file_state& r, bool on)
{
    r.reads_in_pieces = on;
    r.giving_way = false;
}

bool ask_prefetch_piece(remote_file_state& r, sending_guard& hold, uint32_t length)
{
    if (!r.transfer.active || !r.transfer.in_pieces || r.giving_way || bytes_unasked(r) == 0)
        return false;
    send_span(hold, claim(r, steady::now(), length));
    return true;
}

uint32_t prefetch_bytes_unasked(const remote_file_state& r) { return bytes_unasked(r); }

int prefetch_ranges_in_flight(const remote_file_state& r)
{
    return r.transfer.active && r.transfer.in_pieces ? arrival_in_flight(r.transfer.arrivals) : 0;
}

void fetch_rest_now(remote_file_state& r, sending_guard& hold)
{
    if (!r.transfer.active || r.transfer.arrivals.requested == r.transfer.arrivals.length)
        return;
    send_span(hold, claim_rest(r, steady::now()));
}

void give_way_to_demand(remote_file_state& r)
{
    if (!r.reads_in_pieces || r.giving_way)
        return;
    r.giving_way = true;
    ++r.transfer.signals;
    reader_wake.signal();
}

void remote_log_drop(remote_file_state& r)
{
    if (!r.recent_reads.active)
        return;
    if (r.recent_reads.overflowed)
        chunk_cache_reset(*r.chunks);
    else
        for (int i = 0; i < r.recent_reads.count; ++i)
            chunk_cache_remove(*r.chunks, r.recent_reads.offsets[i]);
    r.recent_reads = read_log{};
}

void remote_log_end(remote_file_state& r) { r.recent_reads = read_log{}; }

bool remote_log_single_range(const remote_file_state& r, uint32_t* offset, uint32_t* length)
{
    if (!r.recent_reads.active || r.recent_reads.overflowed || r.recent_reads.count != 1)
        return false;
    *offset = r.recent_reads.offsets[0];
    *length = r.recent_reads.lengths[0];
    return true;
}

void remote_replay_once(remote_file_state& r, uint32_t offset, const uint8_t* bytes, uint32_t length)
{
    r.replay = {bytes, offset, length};
}

void remote_read_fresh(remote_file_state& r, bool on) { r.reads_fresh = on; }
