// Fault injection on file-data frames: what each kind of damage leaves for the server to find.

#include "host/peer_codec.h"
#include "host/peer_faults.h"

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<uint8_t>;

// Only a's length is walked, so b must be at least as long; the test passes a damaged copy and its
// original, which have the same size.
size_t bytes_differing(const bytes& a, const bytes& b)
{
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i];
    return n;
}

TEST(PeerFaults, EachKindLeavesItsMark)
{
    // The first three numbers are the chances of a drop, a corruption and a corruption with a
    // passing checksum. At 1 or 0 the outcome is certain, so one expected value holds for each
    // seed.
    struct case_t {
        const char* name;
        peer_faults faults;
        fault_outcome outcome;
        kalvo_frame_status decoded;  // what the server's check of the frame says
        size_t changed;              // bytes of the frame that differ
    } cases[] = {
        {"none", {}, FAULT_NONE, KALVO_FRAME_OK, 0},
        {"drop", {1, 0, 0, false}, FAULT_DROPPED, KALVO_FRAME_OK, 0},
        {"corrupt", {0, 1, 0, false}, FAULT_CORRUPT, KALVO_FRAME_BAD_CHECKSUM, 1},
        {"corrupt-valid", {0, 0, 1, false}, FAULT_CORRUPT_VALID, KALVO_FRAME_OK, 3},
    };
    const bytes data(700, 0x3C);
    const bytes intact = encode_file_data(0x12345678, data.data(), data.size());
    for (const case_t& c : cases) {
        for (uint64_t seed = 1; seed <= 50; ++seed) {
            // A generator of its own makes each seed's damage independent of the rounds before it.
            std::mt19937_64 rng(seed);
            bytes frame = intact;
            ASSERT_EQ(apply_faults(c.faults, rng, frame.data(), frame.size()), c.outcome) << c.name;
            kalvo_frame decoded{};
            ASSERT_EQ(kalvo_decode_frame(frame.data(), frame.size(), &decoded), c.decoded) << c.name;
            // A recomputed checksum may keep one of its two bytes.
            const size_t changed = bytes_differing(frame, intact);
            EXPECT_LE(changed, c.changed) << c.name << " seed " << seed;
            // For corrupt-valid the bounds are 2 and 3 bytes; for the other kinds both bounds are
            // c.changed, which makes the count exact. A dropped frame is only reported as dropped:
            // its bytes stay as they were.
            EXPECT_GE(changed, c.outcome == FAULT_CORRUPT_VALID ? 2u : c.changed) << c.name << " seed " << seed;
            const bool offset_kept = c.outcome != FAULT_CORRUPT_VALID || load_le32(decoded.payload) == 0x12345678u;
            EXPECT_TRUE(offset_kept) << "a checksum-passing flip never moves the offset, seed " << seed;
        }
    }
}

TEST(PeerFaults, TheSameSeedDoesTheSameDamage)
{
    const peer_faults faults{0.2, 0.2, 0.2, false};
    const bytes data(300, 0xA5);
    const bytes intact = encode_file_data(4096, data.data(), data.size());
    std::mt19937_64 first(7), second(7);
    for (int k = 0; k < 200; ++k) {
        // Fresh copies keep damage from piling up, while the two generators run on over all 200
        // frames. If one call drew more numbers than its twin, the later frames would drift apart.
        bytes a = intact, b = intact;
        ASSERT_EQ(apply_faults(faults, first, a.data(), a.size()), apply_faults(faults, second, b.data(), b.size()));
        ASSERT_EQ(a, b) << "frame " << k;
    }
}

}  // namespace
