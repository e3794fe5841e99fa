// The prefetch pacing rules over hand-made snapshots: 8 frames a hunk, as
// chdman makes CD images, and 1,021 data bytes a file frame.
#include "remote/prefetch_pacing.h"
#include "kalvo_wire.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t FPH = 8;
constexpr uint32_t FRAME = FILE_DATA_MAX;

// The reader at frame `at` of hunk `hunk`, the decoder on `decoding`.
pacing_snapshot at(uint32_t hunk, uint32_t frame, int32_t decoding, uint32_t unasked = 0, uint32_t waiting = 0,
                   int in_flight = 0)
{
    // The reader's place is a single frame count from frame 0 of hunk 0, so hunk 10, frame 3
    // becomes 10 * 8 + 3 = 83.
    pacing_snapshot s;
    s.reader_frame = hunk * FPH + frame;
    s.frames_per_hunk = FPH;
    // A negative hunk number means an idle decoder; hunk 0 is a real hunk and counts as busy.
    s.decoder_busy = decoding >= 0;
    s.decoding_hunk = decoding;
    s.bytes_unasked = unasked;
    s.commands_waiting = waiting;
    s.ranges_in_flight = in_flight;
    return s;
}

TEST(PrefetchPacing, WhenAReadGoesInPieces)
{
    struct row {
        const char* name;
        int32_t target, demand;
        bool first_since_open;
        uint32_t waiting;
        bool pieces;
    };
    // The last two rows have a target that differs from the demand, so only the open flag or the
    // queue length can turn them into whole reads. One waiting command is not enough for that.
    const row rows[] = {
        {"a prefetch", 11, 10, false, 0, true},
        {"a prefetch, one command waiting", 11, -1, false, 1, true},
        {"the demand", 10, 10, false, 0, false},
        {"first hunk after an open", 0, -1, true, 0, false},
        {"host keeps requests queued", 11, 10, false, QUEUED_FOR_WHOLE, false},
    };
    for (const row& r : rows) {
        // The fields not set here keep their defaults, so a rule that comes to depend on another
        // field needs a column for it.
        pacing_snapshot s;
        s.decoding_hunk = r.target;
        s.demand_hunk = r.demand;
        s.first_since_open = r.first_since_open;
        s.commands_waiting = r.waiting;
        EXPECT_EQ(pace_in_pieces(s), r.pieces) << r.name;
    }
    // Reading in pieces caps the first request at the smallest piece, but a shorter read of 700
    // bytes is not stretched to fill it. A whole read passes its length through unchanged.
    EXPECT_EQ(pace_first_request(true, 20000), PIECE_FRAMES_MIN * FRAME);
    EXPECT_EQ(pace_first_request(true, 700), 700u);
    EXPECT_EQ(pace_first_request(false, 20000), 20000u);
}

TEST(PrefetchPacing, WhatAWaitingSectorDoesToThePrefetch)
{
    struct row {
        const char* name;
        pacing_snapshot s;
        pace_move move;
    };
    // The first two rows differ only in the decoder's state, the last in whose hunk it works on:
    // the reader's frame 83 lies in hunk 83 / 8 = 10, which matches the second row's decoder.
    const row rows[] = {
        {"decoder idle", at(10, 3, -1), pace_move::none},
        {"prefetch of the very hunk", at(10, 3, 10), pace_move::rest},
        {"prefetch of another hunk", at(40, 0, 11), pace_move::give_way},
    };
    for (const row& r : rows)
        EXPECT_EQ(pace_on_demand(r.s), r.move) << r.name;
}

TEST(PrefetchPacing, PieceBeforeEachReply)
{
    struct row {
        const char* name;
        pacing_snapshot s;
        pace_move move;
        uint32_t frames;  // of the piece
    };
    // Replies left are the frames from the reader to the start of the decoder's hunk: 11 * 8 - 80
    // = 8 in most rows, 12 * 8 - 80 = 16 two hunks ahead. The piece spreads the unasked frames
    // over one reply fewer, rounded up: 30 over 15 gives 2, and 9 over 2 gives 5. Three over 7
    // would give 1, so the minimum applies. With two replies or fewer the rest is due at once,
    // even when the limit of ranges in flight is reached.
    const row rows[] = {
        {"decoder idle", at(10, 0, -1, 9 * FRAME), pace_move::none, 0},
        {"decoder behind the reader", at(10, 0, 9, 9 * FRAME), pace_move::none, 0},
        {"decoder on the reader's hunk", at(10, 0, 10, 9 * FRAME), pace_move::none, 0},
        // 8 replies left: 9 frames over 7 of them, rounded up.
        {"start of the hunk before", at(10, 0, 11, 9 * FRAME), pace_move::piece, 2},
        {"few frames left", at(10, 0, 11, 3 * FRAME), pace_move::piece, PIECE_FRAMES_MIN},
        // 4 replies left: 20 frames over 3.
        {"incompressible hunk", at(10, 4, 11, 20 * FRAME), pace_move::piece, 7},
        {"two hunks ahead", at(10, 0, 12, 30 * FRAME), pace_move::piece, 2},
        {"three replies left", at(10, 5, 11, 9 * FRAME), pace_move::piece, 5},
        {"two replies left", at(10, 6, 11, 9 * FRAME), pace_move::rest, 0},
        {"last reply before it", at(10, 7, 11, 9 * FRAME), pace_move::rest, 0},
        {"host keeps requests queued", at(10, 0, 11, 9 * FRAME, QUEUED_FOR_WHOLE), pace_move::rest, 0},
        {"one range in flight", at(10, 0, 11, 9 * FRAME, 0, 1), pace_move::piece, 2},
        {"two ranges in flight", at(10, 0, 11, 9 * FRAME, 0, PIECES_IN_FLIGHT_MAX), pace_move::none, 0},
        {"two in flight, close behind", at(10, 6, 11, 9 * FRAME, 0, PIECES_IN_FLIGHT_MAX), pace_move::rest, 0},
    };
    for (const row& r : rows) {
        pace_step step = pace_before_reply(r.s);
        EXPECT_EQ(step.move, r.move) << r.name;
        // The length counts only for a piece; the 0 in the other rows is a filler and is not
        // compared.
        if (r.move == pace_move::piece) {
            EXPECT_EQ(step.length, r.frames * FRAME) << r.name;
        }
    }
}

TEST(PrefetchPacing, BetweenPiecesAndAfterALoss)
{
    struct row {
        const char* name;
        bool giving_way;
        int64_t idle_us;
        pace_move move;
        int64_t wait_us;
    };
    // The wait is what remains of PIECE_IDLE_US, and the limit itself already ends it. The first
    // and last rows differ only in giving_way, which therefore wins over a wait that has just
    // begun.
    const row rows[] = {
        {"just arrived", false, 0, pace_move::wait, PIECE_IDLE_US},
        {"a while", false, 60000, pace_move::wait, PIECE_IDLE_US - 60000},
        {"no replies going out", false, PIECE_IDLE_US, pace_move::rest, 0},
        {"a demand came", true, 0, pace_move::stop, 0},
    };
    for (const row& r : rows) {
        pacing_snapshot s;
        s.giving_way = r.giving_way;
        s.line_idle_us = r.idle_us;
        pace_step step = pace_between_pieces(s);
        EXPECT_EQ(step.move, r.move) << r.name;
        // Checked for every move, so a step that does not wait must leave wait_us at 0.
        EXPECT_EQ(step.wait_us, r.wait_us) << r.name;
    }
    // After a loss the rest is asked for only if some of it is still unasked: one frame is enough,
    // zero bytes is not.
    EXPECT_TRUE(pace_rest_after_loss(at(10, 0, 11, FRAME)));
    EXPECT_FALSE(pace_rest_after_loss(at(10, 0, 11, 0)));
    // Both snapshots have the reader at frame 80 and nothing unasked, so the decoder's state alone
    // decides.
    EXPECT_TRUE(pace_hold_reply(at(10, 0, -1)));
    EXPECT_FALSE(pace_hold_reply(at(10, 0, 11)));
}

}  // namespace
