// Whether an image's hunk buffers fit: 150 MiB of the available memory stay
// free, counting the buffers that the install frees first.

#include "disc/memory_limit.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = 1ull << 20;

struct fit_case {
    uint64_t needed, held, available;
    bool fits;
};

TEST(HunkMemory, KeepsTheReserveFree)
{
    const fit_case cases[] = {
        {24 * 19584, 0, 1024 * MiB, true},
        {10 * MiB, 0, 160 * MiB, true},         // exactly the reserve left
        {10 * MiB + 1, 0, 160 * MiB, false},
        {10 * MiB, 0, 100 * MiB, false},        // less than the reserve available
        {10 * MiB, 10 * MiB, 150 * MiB, true},  // the old buffers make room
        {24ull * 0xFFFFF000, 0, 64 * 1024 * MiB, false},
    };
    for (const fit_case& c : cases)
        EXPECT_EQ(hunk_buffers_fit_in(c.needed, c.held, c.available), c.fits)
            << c.needed << " needed, " << c.held << " held, " << c.available << " available";
}

}  // namespace
