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

// A request that continues the range of the one before it is a piece of a
// prefetch: the reply it was asked for ahead of follows it directly, so its
// data come in while that reply goes out.
TEST_F(Prefetch, PiecesAreAskedForJustBeforeSectorReplies)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");
    record();
    expect_sectors_match(disc, model, sector_run(0, 400), 1);

    size_t pieces = 0;
    const file_range* previous = nullptr;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (!sent[i].is_request)
            continue;
        const file_range& r = sent[i].request;
        const bool continues = previous && r.offset == previous->offset + previous->length;
        previous = &r;
        if (!continues || r.length > PIECE_MAX)
            continue;
        ++pieces;
        ASSERT_LT(i + 1, sent.size());
        EXPECT_TRUE(sent[i + 1].sector) << "piece at " << r.offset << " not followed by a reply";
    }
    EXPECT_GT(pieces, 20u);
}

// A jump to another hunk while a prefetch waits for its next piece: the
// prefetch asks for nothing more, the demand is served, and the hunk that gave
// way is fetched again later from its start, whole and right, never served as
// zeros.
TEST_F(Prefetch, GivesWayToADemandAndLeavesNoZeros)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");
    const int32_t near = 40 * FRAMES_PER_HUNK;  // mode-1 data, far from hunk 0's prefetch
    const int32_t far = 120 * FRAMES_PER_HUNK;
    expect_sectors_match(disc, model, {near}, 1);
    // The worker asked for the next hunk; its first piece is all that is asked
    // for while no more replies go out.
    ASSERT_EQ(peer_pump(disc.peer, 20), PEER_OK);
    ASSERT_FALSE(disc.peer.file_request_log.empty());
    const file_range first_piece = disc.peer.file_request_log.back().range;
    ASSERT_LE(first_piece.length, PIECE_FRAMES * FILE_DATA_MAX);
    const size_t before_jump = disc.peer.file_request_log.size();

    expect_sectors_match(disc, model, {far}, 1);
    const size_t after_jump = disc.peer.file_request_log.size();
    for (size_t i = before_jump; i < after_jump; ++i) {
        const file_range r = disc.peer.file_request_log[i].range;
        EXPECT_NE(r.offset, first_piece.offset + first_piece.length) << "the prefetch went on";
    }

    // The hunks after near, including the one that gave way, are exact, and
    // that one was asked for again from its start.
    expect_sectors_match(disc, model, sector_run(near + 1, 3 * FRAMES_PER_HUNK), 1);
    size_t refetched = 0;
    for (size_t i = after_jump; i < disc.peer.file_request_log.size(); ++i)
        refetched += disc.peer.file_request_log[i].range.offset == first_piece.offset;
    EXPECT_EQ(refetched, 1u);
}

}  // namespace
