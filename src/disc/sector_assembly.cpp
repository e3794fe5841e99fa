// sector_assembly.cpp — answers one sector command: finds the sector's track
// and hunk, waits for the decoder to have the hunk, cuts the sector out by
// track kind, asks for the next missing hunk ahead, and sends the reply
// (bare, or checked: naming its request). A track's stored pregap is served
// too, by the pregap's own kind.
//
// Every sector command is answered. A sector that cannot be served (no image,
// outside its track's served range, a hunk the image does not store or could
// not be read, or a wait cut short by a flush) carries zero data, and on a data track the
// generated sync and header.

#include "disc/sector_assembly.h"

#include "disc/sector_convert.h"

#include "disc/command_queue.h"
#include "disc/disc_state.h"
#include "remote/prefetch_pacing.h"
#include "disc/track_table.h"
#include "link/link.h"
#include "remote/remote_file.h"
#include "state_lock.h"

#include <climits>
#include <cstring>
#include <libdeflate.h>

namespace {

// Sends the assembled sector in the form its command asked for.
void send_reply(disc_state& d, int32_t s, uint8_t status, reply_form form)
{
    uint8_t* reply_buffer = d.reply_buffer;
    uint8_t* reply_sector = reply_buffer + CHECKED_HEAD_BYTES;
    if (!form.checked) {
        reply_sector[-1] = status;
        send_sector_reply(reply_sector - 1, SECTOR_REPLY_BYTES);
        return;
    }
    kalvo_encode_checked_head(status == SECTOR_STATUS_DATA, form.tag, s, reply_buffer);
    kalvo_seal_checked_reply(reply_buffer, libdeflate_crc32(0, reply_buffer, CHECKED_HEAD_BYTES + RAW_SECTOR_BYTES));
    send_sector_reply(reply_buffer, CHECKED_REPLY_BYTES);
}

// Every sector number maps to a track: pregap sectors to the track after
// them, postgap sectors and those past the end to the track before.
const track_entry& track_of(const disc_state& d, int32_t s)
{
    for (int k = 0; k < d.track_count - 1; ++k)
        if (d.track_table[k].end > s)
            return d.track_table[k];
    return d.track_table[d.track_count - 1];
}

// What the pacing rules need to know, with the reader at frame. state_lock
// held.
pacing_snapshot pacing_at(const disc_state& d, uint32_t frame) REQUIRES(state_lock)
{
    pacing_snapshot s;
    s.reader_frame = frame;
    s.frames_per_hunk = d.frames_per_hunk;
    s.decoder_busy = d.decoder_busy;
    s.decoding_hunk = d.decoding_hunk;
    s.demand_hunk = d.demand_hunk;
    s.commands_waiting = commands_waiting(d);
    s.bytes_unasked = prefetch_bytes_unasked(server_remote);
    s.ranges_in_flight = prefetch_ranges_in_flight(server_remote);
    return s;
}

// Slot holding the hunk of frame, or -1 when the wait ended without it.
// state_lock held.
int wait_for_hunk(disc_state& d, sending_guard& hold, uint32_t frame) REQUIRES(state_lock)
{
    uint32_t hunk = frame / d.frames_per_hunk;
    // A hunk beyond the image is never decoded; waiting for it would last
    // until the next flush. So would one past INT32_MAX: hunk numbers are
    // signed in the slots and request words, and the decoder takes no
    // negative demand.
    if (hunk >= d.image_totalhunks || hunk > uint32_t(INT32_MAX))
        return -1;
    uint32_t flush_seen = d.flush_generation;
    uint32_t failures_seen = d.hunk_failures;
    for (;;) {
        int slot = d.find_slot(int32_t(hunk));
        if (slot >= 0 || d.current_image == nullptr || d.flush_generation != flush_seen)
            return slot;
        if (d.hunk_failures != failures_seen && d.failed_hunk == int32_t(hunk))
            return -1;  // the decode failed for good; the next request tries again
        d.demand_hunk = int32_t(hunk);
        pace_move move = pace_on_demand(pacing_at(d, frame));
        if (move == pace_move::rest)
            fetch_rest_now(server_remote, hold);
        else if (move == pace_move::give_way)
            give_way_to_demand(server_remote);
        decoder_wake.signal();
        hold.wait(worker_wake);
    }
}

// Keeps a sequential reader ahead: asks for the first missing hunk among the
// next PREFETCH_DEPTH, unless the decoder is already on it. state_lock held.
void request_prefetch(disc_state& d, uint32_t frame) REQUIRES(state_lock)
{
    uint32_t hunk = frame / d.frames_per_hunk;
    for (int k = 1; k <= PREFETCH_DEPTH; ++k) {
        int32_t candidate = int32_t(hunk + uint32_t(k));
        if (d.find_slot(candidate) >= 0)
            continue;
        // A hunk that just failed is fetched again on demand only, not once
        // per sector served ahead of it.
        if (candidate != d.decoding_hunk && candidate != d.failed_hunk) {
            d.prefetch_hunk = candidate;
            decoder_wake.signal();
            if (pace_hold_reply(pacing_at(d, frame)))
                expect_frame_soon(FRAME_HOLD_OFF_US);  // its file request should not queue behind this reply
        }
        return;
    }
}

// Asks for the next piece of the prefetch in flight, or its rest, just
// before the reply to a sector of frame: the piece's data then come in while
// the reply goes out. state_lock held, as the request must be (see
// remote_file.h).
void ask_for_prefetch_piece(const disc_state& d, sending_guard& hold, uint32_t frame) REQUIRES(state_lock)
{
    pace_step step = pace_before_reply(pacing_at(d, frame));
    if (step.move == pace_move::rest)
        fetch_rest_now(server_remote, hold);
    else if (step.move == pace_move::piece)
        ask_prefetch_piece(server_remote, hold, step.length);
}

// The kind of the stored frame that serves s, or false when s is not served
// from the image: outside the track's stored pregap and its served range.
bool stored_kind_of(const track_entry& track, int32_t s, track_kind& kind)
{
    int64_t offset = int64_t(s) - int64_t(track.start);
    if (offset >= 0) {
        kind = track.kind;
        return offset < int64_t(track.length);
    }
    kind = track.pregap_kind;
    return -offset <= int64_t(track.stored_pregap);
}

// Places the stored bytes of s in the sector and returns their kind and CHD
// frame when s is served; returns false and leaves the sector zero otherwise.
// state_lock held.
bool serve_from_image(disc_state& d, sending_guard& hold, const track_entry& track, int32_t s,
                      uint8_t* sector, track_kind& kind, uint32_t& frame) REQUIRES(state_lock)
{
    if (d.current_image == nullptr || !stored_kind_of(track, s, kind))
        return false;
    mono_clock::time_point start = mono_clock::now();
    frame = uint32_t(track.chd_frame_offset) + (uint32_t(s) - uint32_t(track.start));
    int slot = wait_for_hunk(d, hold, frame);
    raise_max(d.counters.wait_time_max_us, elapsed_us(start, mono_clock::now()));
    if (slot < 0)
        return false;

    hunk_slot& cached = d.hunk_cache[slot];
    cached.stamp = ++d.lru_clock;
    place_stored_bytes(sector, cached.buffer + (frame % d.frames_per_hunk) * CHD_FRAME_BYTES, kind);
    request_prefetch(d, frame);
    return true;
}

}  // namespace

void read_sector(disc_state& d, int32_t s, reply_form form)
{
    uint8_t* sector = d.reply_buffer + CHECKED_HEAD_BYTES;
    std::memset(sector, 0, RAW_SECTOR_BYTES);
    uint8_t status = SECTOR_STATUS_AUDIO;
    bool served = false;
    uint32_t frame = 0;
    {
        sending_guard hold(state_lock);  // a demanded hunk's rest goes out as it waits
        if (d.track_count > 0) {
            const track_entry& track = track_of(d, s);
            track_kind kind = track.kind;
            served = serve_from_image(d, hold, track, s, sector, kind, frame);
            hold.unlock();
            // The parity is computed outside state_lock: the stored bytes are
            // already out of the slot.
            if (served)
                complete_served_sector(sector, kind, s);
            else
                complete_unserved_sector(sector, track.kind, s);
            status = track.kind == TRACK_AUDIO ? SECTOR_STATUS_AUDIO : SECTOR_STATUS_DATA;
        }
    }
    d.counters.sectors_sent.fetch_add(1, std::memory_order_relaxed);
    if (!served)
        d.counters.sectors_unserved.fetch_add(1, std::memory_order_relaxed);
#if defined(KALVO_PLANTED_FAULT) && (defined(__arm__) || defined(__aarch64__))
    // Planted for scripts/board-test-faults.sh alone (never in a build that ships): one byte of
    // one sector wrong, as a fault of the ARM builds only would make it.
    if (s == 100)
        sector[1000] ^= 0x01;
#endif
    // The piece's data then come in while this reply goes out; its request
    // leaves with the reply.
    if (served) {
        sending_guard hold(state_lock);
        ask_for_prefetch_piece(d, hold, frame);
        keep_queued_frames_for_reply();  // not at its end: with the reply, in one write
    }
    send_reply(d, s, status, form);
}
