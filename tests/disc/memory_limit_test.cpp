// Whether an open fits: what the kernel reports available, less a small
// margin, must hold the CHD library's part (taken while the old hunk buffers
// are still held) and then the growth from the old buffers to the new ones.
// The chunk cache's much larger reserve plays no part.

#include "disc/memory_limit.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t EIGHT_FRAME_BUFFERS = 24 * 19584;  // 459 KiB
constexpr uint64_t LIBRARY = 3 * MiB;                 // codec state and map of a CD image

struct fit_case {
    const char* name;
    uint64_t library, needed, held, available;
    bool fits;
};

TEST(OpenMemory, FitsInWhatIsAvailableLessTheMargin)
{
    const fit_case cases[] = {
        {"plenty", LIBRARY, EIGHT_FRAME_BUFFERS, 0, 1024 * MiB, true},
        {"a small board, nothing cached", LIBRARY, EIGHT_FRAME_BUFFERS, 0, 140 * MiB, true},
        {"full cache, other buffers held", LIBRARY, EIGHT_FRAME_BUFFERS, EIGHT_FRAME_BUFFERS / 2,
         149 * MiB + 512 * KiB, true},
        {"exactly the margin left", 2 * MiB, 8 * MiB, 0, 10 * MiB + HUNK_BUFFER_MARGIN, true},
        {"one byte short", 2 * MiB, 8 * MiB + 1, 0, 10 * MiB + HUNK_BUFFER_MARGIN, false},
        {"the library alone is one byte short", 10 * MiB + 1, 0, 0, 10 * MiB + HUNK_BUFFER_MARGIN, false},
        {"less than the margin", LIBRARY, EIGHT_FRAME_BUFFERS, 0, 2 * MiB, false},
        {"the old buffers make room for the new", 1 * MiB, 10 * MiB, 10 * MiB, 1 * MiB + HUNK_BUFFER_MARGIN, true},
        // Freed only after the library's part is taken: they cannot make room for it.
        {"the old buffers do not make room for the library", 2 * MiB, 1 * MiB, 10 * MiB,
         1 * MiB + HUNK_BUFFER_MARGIN, false},
        {"a re-open that keeps its buffers", LIBRARY, 0, EIGHT_FRAME_BUFFERS, LIBRARY + HUNK_BUFFER_MARGIN, true},
        {"larger than anything", LIBRARY, 24ull * 0xFFFFF000, 0, 64 * 1024 * MiB, false},
    };
    for (const fit_case& c : cases)
        EXPECT_EQ(open_fits_in(c.library, c.needed, c.held, c.available), c.fits) << c.name;
}

}  // namespace
