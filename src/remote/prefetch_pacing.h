// prefetch_pacing.h — how the stored bytes of a prefetched hunk are asked
// for: in pieces or whole, how big the next piece is, when the rest goes at
// once, when a prefetch gives way to a demand, and when a sector reply lets a
// file request go first.
//
// Pure decisions over a snapshot that the caller gathers under state_lock;
// the remote file and the request worker carry the answers out.
#pragma once

#include <cstdint>

// Frames of a prefetch's first piece, and the fewest any piece asks for.
constexpr uint32_t PIECE_FRAMES_MIN = 2;
// Waiting commands from which a prefetch is asked for whole, not in pieces:
// a host request held up behind file data then costs the line nothing.
constexpr uint32_t QUEUED_FOR_WHOLE = 2;
// Replies left before the reader needs the hunk being prefetched, from which
// the rest of it is asked for at once.
constexpr uint64_t REST_AT_ONCE_REPLIES = 2;
// A prefetch whose pieces have all come waits this long for the next one to
// be asked for before a sector reply; past it no replies are going out, the
// line is free, and the reader asks for the rest itself.
constexpr int64_t PIECE_IDLE_US = 100000;
// Ranges of a prefetch in flight at most before another piece is asked for:
// the next piece goes out while the one before it still arrives, so the
// host's direction of the line stays busy and a lost tail shows at once by
// the data after it, but a host that answers slowly is never sent a backlog.
constexpr int PIECES_IN_FLIGHT_MAX = 2;
// How long a sector reply that has just handed an idle decoder a hunk waits
// for that hunk's file request to go out first.
constexpr int64_t FRAME_HOLD_OFF_US = 2000;

struct pacing_snapshot {
    // The reader: the CHD frame of the sector being answered or waited for.
    uint32_t reader_frame = 0;
    uint32_t frames_per_hunk = 1;
    // The decoder: the hunk it reads (or is about to read), and the demand.
    bool decoder_busy = false;
    int32_t decoding_hunk = -1;
    int32_t demand_hunk = -1;
    bool first_since_open = false;  // the decoder's first hunk of this image
    // Commands waiting behind the one being answered.
    uint32_t commands_waiting = 0;
    // The prefetch in flight: bytes of its read not yet asked for (0 when it
    // goes whole), whether a demand made it give way, and the time since its
    // last request or chunk.
    uint32_t bytes_unasked = 0;
    int ranges_in_flight = 0;  // its requests still to be answered
    bool giving_way = false;
    int64_t line_idle_us = 0;
};

enum class pace_move {
    none,      // nothing to ask for
    piece,     // ask for the next piece of `length` bytes
    rest,      // ask for everything not yet asked for
    give_way,  // stop the prefetch once the piece in flight is in
    wait,      // wait `wait_us` for the worker to ask for a piece
    stop,      // the prefetch gave way: its read ends here
};

struct pace_step {
    pace_move move = pace_move::none;
    uint32_t length = 0;
    int64_t wait_us = 0;
};

// The decoder is about to read decoding_hunk: whether in pieces.
bool pace_in_pieces(const pacing_snapshot& s);

// The bytes the first request of a read of `length` bytes asks for.
uint32_t pace_first_request(bool in_pieces, uint32_t length);

// The worker waits for the reader's hunk: the rest of it at once when it is
// the one being prefetched, give way when the decoder reads another.
pace_move pace_on_demand(const pacing_snapshot& s);

// Just before the reply to the reader's sector: the next piece, the rest, or
// nothing (also while PIECES_IN_FLIGHT_MAX ranges are in flight).
pace_step pace_before_reply(const pacing_snapshot& s);

// Everything asked for so far has come and more remains: wait for the next
// piece, ask for the rest, or stop for a demand.
pace_step pace_between_pieces(const pacing_snapshot& s);

// A prefetch in pieces lost a chunk: whether its rest is asked for with the
// re-request.
bool pace_rest_after_loss(const pacing_snapshot& s);

// The reply that just handed the decoder a new prefetch lets that hunk's file
// request go first (for FRAME_HOLD_OFF_US at most).
bool pace_hold_reply(const pacing_snapshot& s);
