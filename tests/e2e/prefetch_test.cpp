// The prefetch on the wire: asked for in pieces just before sector replies,
// and giving way to a demand for another hunk without leaving zeros behind.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr uint32_t PIECE_FRAMES = 2;               // the first piece of a prefetch
constexpr uint32_t PIECE_MAX = 4 * FILE_DATA_MAX;  // the largest piece a reply carries
constexpr int32_t FRAMES_PER_HUNK = 8;             // of the chdman-made CD images

// What the server sent, in the order it sent it.
struct sent_unit {
    bool sector = false;
    file_range request;  // for a MSG_FILE_REQUEST
    bool is_request = false;
};

class Prefetch : public DiscTest {
protected:
    void record()
    {
        disc.peer.trace = [this](const trace_record& r) {
            if (r.direction != TRACE_FROM_SERVER)
                return;
            sent_unit unit;
            unit.sector = r.kind == UNIT_SECTOR;
            unit.is_request = r.kind == UNIT_FRAME && r.type == MSG_FILE_REQUEST &&
                              std::sscanf(r.fields.c_str(), "offset=%u length=%u", &unit.request.offset,
                                          &unit.request.length) == 2;
            sent.push_back(unit);
        };
    }

    std::vector<sent_unit> sent;
};

// A request that continues the range of the one before it and asks for a
// few frames is a piece of a prefetch, and the reply it was asked for ahead
// of follows it directly, so its data come in while that reply goes out. (The
// decoder's first request for the next hunk continues the range too, and
// goes out whenever that decode begins, so not every such request is
// followed by a reply.)
TEST_F(Prefetch, PiecesAreAskedForJustBeforeSectorReplies)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");
    record();
    expect_sectors_match(disc, model, sector_run(0, 400), 1);

    size_t pieces_before_replies = 0;
    const file_range* previous = nullptr;
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        if (!sent[i].is_request)
            continue;
        const file_range& r = sent[i].request;
        const bool continues = previous && r.offset == previous->offset + previous->length;
        previous = &r;
        pieces_before_replies += continues && r.length <= PIECE_MAX && sent[i + 1].sector;
    }
    // 400 sectors span 50 hunks: a prefetch of each, most in several pieces.
    EXPECT_GT(pieces_before_replies, 50u);
}

// A jump to another hunk while a prefetch waits for its next piece: the
// prefetch asks for nothing more, the demand is served, and the hunk that gave
// way is fetched again later from its start, whole and right, never served as
// zeros.
TEST_F(Prefetch, GivesWayToADemandAndLeavesNoZeros)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");
    const std::vector<file_request_record>& log = disc.peer.file_request_log;
    auto continues = [&](const file_range& piece, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (log[i].range.offset == piece.offset + piece.length)
                return true;
        return false;
    };
    // A machine stalled for 100 ms lets the prefetch ask for its rest before
    // the jump comes, and a slow one may see the last, short piece of a
    // prefetch as if it were the first; another pair of hunks is then tried.
    // The bytes are checked on every attempt.
    bool caught = false;
    for (int32_t attempt = 0; attempt < 5 && !caught; ++attempt) {
        const int32_t near = (40 + 10 * attempt) * FRAMES_PER_HUNK;  // mode-1 data
        const int32_t far = (120 + 10 * attempt) * FRAMES_PER_HUNK;
        expect_sectors_match(disc, model, {near}, 1);
        // The worker asked for the next hunk; its first piece is all that is
        // asked for while no more replies go out.
        ASSERT_EQ(peer_pump(disc.peer, 20), PEER_OK);
        if (log.empty() || log.back().range.length > PIECE_FRAMES * FILE_DATA_MAX)
            continue;
        const file_range first_piece = log.back().range;
        const size_t before_jump = log.size();

        // The jump: the prefetch asks for nothing more.
        expect_sectors_match(disc, model, {far}, 1);
        const size_t after_jump = log.size();
        EXPECT_FALSE(continues(first_piece, before_jump, after_jump)) << "the prefetch went on";

        // The hunks after near, including the one that gave way, are exact,
        // and that one was asked for again from its start.
        expect_sectors_match(disc, model, sector_run(near + 1, 3 * FRAMES_PER_HUNK), 1);
        size_t refetched = 0;
        for (size_t i = after_jump; i < log.size(); ++i)
            refetched += log[i].range.offset == first_piece.offset;
        EXPECT_LE(refetched, 1u);
        caught = refetched == 1;
    }
    EXPECT_TRUE(caught) << "no attempt saw a prefetch give way and be fetched again from its start";
}

}  // namespace
