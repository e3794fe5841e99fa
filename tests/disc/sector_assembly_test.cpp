// The generated sync and address header, and the audio sample order.

#include "disc/sector_assembly.h"
#include "disc/sector_convert.h"

#include "kalvo_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The address counts 75 frames to a second and starts 150 frames before sector 0, so sector 16 is
// frame 166, which is 2 seconds and 16 frames: 00 02 16.
struct header_case {
    int32_t sector;
    uint8_t minutes, seconds, frame;  // BCD
};

void PrintTo(const header_case& c, std::ostream* out) { *out << "sector " << c.sector; }

class SectorHeader : public testing::TestWithParam<header_case> {};

TEST_P(SectorHeader, SyncAndBcdAddress)
{
    const header_case& c = GetParam();
    std::array<uint8_t, 20> sector;
    // The header is 16 bytes; the filler in the last four shows whether a write runs past it.
    sector.fill(0xEE);
    write_sector_header(sector.data(), c.sector);
    const std::vector<uint8_t> expected = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0x00, c.minutes, c.seconds, c.frame,
                                           0x01, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.end()), expected);
}

// The ends of the range matter most: 449849 + 150 is 449999, the last frame of 100 minutes, while
// -151 gives -1 and wraps by 450000 frames to that same address.
INSTANTIATE_TEST_SUITE_P(Addresses, SectorHeader,
                         testing::Values(header_case{0, 0x00, 0x02, 0x00},
                                         header_case{16, 0x00, 0x02, 0x16},
                                         header_case{449849, 0x99, 0x59, 0x74},
                                         header_case{-150, 0x00, 0x00, 0x00},
                                         header_case{-1, 0x00, 0x01, 0x74},
                                         header_case{4350, 0x01, 0x00, 0x00},
                                         // Below -150 the address wraps into the lead-in.
                                         header_case{-151, 0x99, 0x59, 0x74}),
                         [](const auto& info) {
                             // Test names may not hold a minus sign, so the sign is spelled out.
                             int32_t s = info.param.sector;
                             return (s < 0 ? "minus_" : "sector_") + std::to_string(s < 0 ? -s : s);
                         });

TEST(AudioOrder, EverySampleIsByteSwapped)
{
    std::vector<uint8_t> source(RAW_SECTOR_BYTES);
    // Neighbouring bytes differ by 7 modulo 256, so a pair left unswapped cannot pass.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i * 7 + 3);
    source[0] = 0x12;
    source[1] = 0x34;
    source[2] = 0x56;
    source[3] = 0x78;
    // The extra byte is a guard: it must still be 0xEE after the copy.
    std::vector<uint8_t> dest(RAW_SECTOR_BYTES + 1, 0xEE);
    copy_audio_swapped(dest.data(), source.data());
    EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + 4),
              (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}));
    for (size_t i = 0; i < RAW_SECTOR_BYTES; i += 2) {
        ASSERT_EQ(dest[i], source[i + 1]) << i;
        ASSERT_EQ(dest[i + 1], source[i]) << i;
    }
    EXPECT_EQ(dest[RAW_SECTOR_BYTES], 0xEE);
}

}  // namespace
