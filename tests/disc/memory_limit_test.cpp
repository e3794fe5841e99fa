// Whether an image's hunk buffers fit: what the kernel reports available,
// counting the buffers that the install frees first, less a small margin.
// The chunk cache's much larger reserve plays no part.

#include "disc/memory_limit.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t EIGHT_FRAME_BUFFERS = 24 * 19584;  // 459 KiB

struct fit_case {
    const char* name;
    uint64_t needed, held, available;
    bool fits;
};

TEST(HunkMemory, FitInWhatIsAvailableLessTheMargin)
{
    const fit_case cases[] = {
        {"plenty", EIGHT_FRAME_BUFFERS, 0, 1024 * MiB, true},
        {"a small board, nothing cached", EIGHT_FRAME_BUFFERS, 0, 140 * MiB, true},
        {"full cache, other buffers held", EIGHT_FRAME_BUFFERS, EIGHT_FRAME_BUFFERS / 2, 149 * MiB + 512 * KiB, true},
        {"exactly the margin left", 10 * MiB, 0, 10 * MiB + HUNK_BUFFER_MARGIN, true},
        {"one byte short", 10 * MiB + 1, 0, 10 * MiB + HUNK_BUFFER_MARGIN, false},
        {"less than the margin", EIGHT_FRAME_BUFFERS, 0, 2 * MiB, false},
        {"the old buffers make room", 10 * MiB, 10 * MiB, HUNK_BUFFER_MARGIN, true},
        {"larger than anything", 24ull * 0xFFFFF000, 0, 64 * 1024 * MiB, false},
    };
    for (const fit_case& c : cases)
        EXPECT_EQ(hunk_buffers_fit_in(c.needed, c.held, c.available), c.fits) << c.name;
}

}  // namespace
