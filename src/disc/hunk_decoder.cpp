// hunk_decoder.cpp — the decoder thread: decompresses hunks into the hunk
// cache, the demanded hunk first, then the prefetch.
//
// The compressed bytes come through the remote file, so a decode may wait on
// the line for a long time; state_lock is released for the whole chd_read.
// A decode that fails its check is tried again, up to DECODE_ATTEMPTS in all,
// each time with the ranges it read dropped from the chunk cache: they may
// have been cached damaged (a chunk that passed the frame checksum with a
// flipped byte), and the retry fetches them from the host. One retry is not
// enough on a line that damages a few frames in a hundred, so from the third
// failed fetch on, the hunk is also decoded from the byte-wise vote of its
// fetches (attempt_vote.h), which costs no line time. A read that failed
// because the host went silent is not retried: that would only repeat the
// silent periods. A hunk whose last
// attempt failed is never cached; its slot stays empty and its ranges are
// dropped, so the next request for it decodes it again from the host's bytes.
// A prefetch may be read in pieces and gives way to a demand for another hunk
// (prefetch_pacing.h); the slot of one that gave way stays empty too.

#include "disc/hunk_decoder.h"

#include "disc/attempt_vote.h"
#include "disc/command_queue.h"
#include "disc/disc_state.h"
#include "remote/prefetch_pacing.h"
#include "link/link.h"
#include "remote/chunk_cache.h"
#include "remote/remote_file.h"
#include "state_lock.h"

#include <cstdint>
#include <cstdlib>

namespace {

// The next hunk to decode: the demand, else the prefetch, when no slot holds
// it; -1 when there is nothing to do. A cached demand does not hold up the
// prefetch. state_lock held.
int32_t choose_target(const disc_state& d) REQUIRES(state_lock)
{
    if (d.demand_hunk >= 0 && d.find_slot(d.demand_hunk) < 0)
        return d.demand_hunk;
    if (d.prefetch_hunk >= 0 && d.find_slot(d.prefetch_hunk) < 0)
        return d.prefetch_hunk;
    return -1;
}

// The least recently filled or used slot; among equal stamps the lowest
// index, so right after an install the slots fill in order 0, 1, 2, ....
int choose_victim(const disc_state& d) REQUIRES(state_lock)
{
    int victim = 0;
    for (int i = 1; i < HUNK_SLOTS; ++i)
        if (d.hunk_cache[i].stamp < d.hunk_cache[victim].stamp)
            victim = i;
    return victim;
}

// One chd_read, counted whatever its outcome. Called without state_lock.
chd_error timed_read(disc_counters& counters, chd_file* image, int32_t hunk, uint8_t* buffer)
{
    mono_clock::time_point start = mono_clock::now();
    chd_error result = chd_read(image, uint32_t(hunk), buffer);
    uint32_t duration = elapsed_us(start, mono_clock::now());
    counters.decode_count.fetch_add(1, std::memory_order_relaxed);
    counters.decode_time_total_us.fetch_add(duration, std::memory_order_relaxed);
    raise_max(counters.decode_time_max_us, duration);
    return result;
}

bool image_unchanged(const disc_state& d, uint32_t generation)
{
    state_guard hold(state_lock);
    return d.open_generation == generation;
}

enum class decode_outcome { decoded, failed, gave_way };

// Attempts at a hunk while the host keeps answering: the first and three
// fetched afresh.
constexpr int DECODE_ATTEMPTS = 4;
static_assert(DECODE_ATTEMPTS <= VOTE_COPIES_MAX);

// Copies of the one range a hunk's failed fetches read, for the vote. Taken
// from the chunk cache before the failed ranges are dropped (a range the
// cache had no room for leaves no copy); allocated only on this failure
// path, and freed with the outcome. Decoder thread only.
struct fetch_copies {
    uint32_t offset = 0;
    uint32_t length = 0;
    int count = 0;
    uint8_t* bytes[VOTE_BUFFERS] = {};  // the copies, then the vote

    void clear()
    {
        for (uint8_t*& b : bytes) {
            std::free(b);
            b = nullptr;
        }
        count = 0;
    }
};

// The decoder thread's own state, on its stack.
struct decoder_work {
    fetch_copies copies;
    // The open generation of the last decode begun, which tells the first
    // hunk after an open.
    uint32_t last_generation = UINT32_MAX;
};

// Keeps a copy of what the failed attempt read, when it read one range.
void keep_copy(fetch_copies& copies)
{
    uint32_t offset = 0;
    uint32_t length = 0;
    if (!remote_log_single_range(server_remote, &offset, &length) || length == 0)
        return;
    if (copies.count > 0 && (offset != copies.offset || length != copies.length))
        copies.clear();
    if (copies.count == VOTE_COPIES_MAX)
        return;
    auto* copy = static_cast<uint8_t*>(std::malloc(length));
    if (!copy)
        return;
    if (!chunk_cache_lookup(*server_remote.chunks, offset, length, copy)) {
        std::free(copy);
        return;
    }
    copies.offset = offset;
    copies.length = length;
    copies.bytes[copies.count++] = copy;
}

// Decodes the hunk from the vote of the copies, with no request. Called
// without state_lock.
bool decode_from_vote(disc_counters& counters, fetch_copies& copies, chd_file* image, int32_t hunk,
                      uint8_t* buffer)
{
    if (copies.count < VOTE_COPIES_MIN)
        return false;
    uint8_t*& vote = copies.bytes[VOTE_COPIES_MAX];
    if (!vote && !(vote = static_cast<uint8_t*>(std::malloc(copies.length))))
        return false;
    vote_bytes(copies.bytes, copies.count, copies.length, vote);
    remote_log_begin(server_remote);
    remote_replay_once(server_remote, copies.offset, vote, copies.length);
    bool decoded = timed_read(counters, image, hunk, buffer) == CHDERR_NONE;
    remote_replay_once(server_remote, 0, nullptr, 0);  // unused if the library asked for something else
    remote_log_end(server_remote);
    return decoded;
}

// One decode of the hunk; a failure's bytes are kept for the vote.
decode_outcome decode_attempt(disc_counters& counters, fetch_copies& copies, chd_file* image, int32_t hunk,
                              uint8_t* buffer, bool* host_silent)
{
    remote_log_begin(server_remote);
    if (timed_read(counters, image, hunk, buffer) == CHDERR_NONE) {
        remote_log_end(server_remote);
        return decode_outcome::decoded;
    }
    if (remote_log_gave_way(server_remote))
        return decode_outcome::gave_way;
    *host_silent = remote_log_gave_up(server_remote);
    if (!*host_silent)
        keep_copy(copies);
    remote_log_drop(server_remote);
    return decode_outcome::failed;
}

// Decodes, retrying from the host's bytes; no retry once an open has begun,
// since that decode is discarded anyway, none for a prefetch that gave way to
// a demand, and none after the host went silent. Called without state_lock: of
// the state it only reads the open generation (under the lock) and counts.
decode_outcome decode_with_retry(disc_state& d, fetch_copies& copies, chd_file* image, int32_t hunk,
                                 uint8_t* buffer, uint32_t generation)
{
    decode_outcome outcome = decode_outcome::failed;
    for (int attempt = 1; attempt <= DECODE_ATTEMPTS; ++attempt) {
        bool host_silent = false;
        outcome = decode_attempt(d.counters, copies, image, hunk, buffer, &host_silent);
        if (outcome != decode_outcome::failed || host_silent || !image_unchanged(d, generation))
            break;
        if (decode_from_vote(d.counters, copies, image, hunk, buffer)) {
            outcome = decode_outcome::decoded;
            break;
        }
        if (attempt < DECODE_ATTEMPTS)
            server_remote.resend_count.fetch_add(1, std::memory_order_relaxed);  // the retry asks the host again
    }
    copies.clear();
    return outcome;
}

// Whether the read of target goes in pieces. state_lock held.
bool read_in_pieces(const disc_state& d, const decoder_work& w, int32_t target, uint32_t generation)
    REQUIRES(state_lock)
{
    pacing_snapshot s;
    s.decoding_hunk = target;
    s.demand_hunk = d.demand_hunk;
    s.first_since_open = generation != w.last_generation;
    s.commands_waiting = commands_waiting(d);
    return pace_in_pieces(s);
}

// Decodes target into the victim slot; state_lock held on entry and exit.
void decode_hunk(disc_state& d, decoder_work& w, state_guard& hold, int32_t target) REQUIRES(state_lock)
{
    int victim = choose_victim(d);
    hunk_slot& slot = d.hunk_cache[victim];
    chd_file* image = d.current_image;
    uint32_t generation = d.open_generation;
    d.decoder_busy = true;
    d.decoding_hunk = target;
    slot.hunk = -1;
    remote_read_in_pieces(server_remote, read_in_pieces(d, w, target, generation));
    w.last_generation = generation;
    uint8_t* buffer = slot.buffer;  // no one changes the buffers while decoder_busy

    hold.unlock();
    decode_outcome outcome = decode_with_retry(d, w.copies, image, target, buffer, generation);
    hold.lock();

    remote_read_in_pieces(server_remote, false);
    d.decoding_hunk = -1;
    d.decoder_busy = false;
    if (d.open_generation != generation || outcome == decode_outcome::gave_way)
        return;  // an open began, or a demand came first: the slot stays empty
    if (outcome == decode_outcome::failed) {
        d.failed_hunk = target;
        ++d.hunk_failures;
        return;  // the slot stays empty; its stale stamp makes it the next victim
    }
    if (d.failed_hunk == target)
        d.failed_hunk = -1;
    slot.hunk = target;
    slot.stamp = ++d.lru_clock;
}

}  // namespace

void decoder_thread(disc_state& d)
{
    decoder_work w;
    state_guard hold(state_lock);
    for (;;) {
        int32_t target = d.current_image ? choose_target(d) : -1;
        if (target < 0) {
            hold.wait(decoder_wake);
            continue;
        }
        if (uint32_t(target) < d.image_totalhunks)
            decode_hunk(d, w, hold, target);
        if (d.demand_hunk == target)
            d.demand_hunk = -1;
        if (d.prefetch_hunk == target)
            d.prefetch_hunk = -1;
        expected_frame_not_coming();  // whatever this target needed has been sent
        worker_wake.signal();  // a hunk in, a failure, or the decoder idle for a detach
    }
}
