// Sector parity and EDC against published vectors.
#include "cdrom.h"
#include "md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The expected bytes are samples at fixed offsets: edc at 2064, p0 and p86 at bytes 0 and 86 of
// the P parity (2076 and 2162), q0 and q52 likewise in the Q parity (2248 and 2300), tail at 2348.
// md5 covers the whole sector, so an error between the samples still shows.
struct sector_case {
    const char* name;
    uint32_t lba;
    bool counting_data;
    uint8_t edc[4];
    uint8_t p0[8], p86[8], q0[8], q52[8], tail[4];
    const char* md5;
};

// One decimal digit per nibble, for values 0 to 99: 25 gives 0x25.
uint8_t bcd(unsigned v) { return uint8_t((v / 10) << 4 | (v % 10)); }

std::vector<uint8_t> build_mode1(uint32_t lba, bool counting_data)
{
    std::vector<uint8_t> s(CD_SECTOR_BYTES, 0);
    std::memcpy(s.data(), cdrom_sync_pattern, 12);
    // Addresses on the disc run 150 frames ahead of the lba, at 75 frames a second: lba 1000
    // becomes 1150, which is 00:15:25 and is stored as 0x00, 0x15, 0x25.
    uint32_t a = lba + 150;
    s[12] = bcd(a / (60 * 75));
    s[13] = bcd(a / 75 % 60);
    s[14] = bcd(a % 75);
    s[15] = 1;
    if (counting_data)
        for (int i = 0; i < 2048; i++)
            s[16 + i] = uint8_t(i);
    // The EDC covers sync, header and data and is stored low byte first. It has to be in place
    // before the parity is generated, because the parity covers it too.
    uint32_t edc = cdrom_edc(s.data(), 2064);
    for (int i = 0; i < 4; i++)
        s[2064 + i] = uint8_t(edc >> (8 * i));
    cdrom_ecc_generate(s.data());
    return s;
}

const sector_case SECTORS[] = {
    {"A", 0, false, {0xc5, 0x13, 0x68, 0x2b}, {0x00, 0xf7, 0x00, 0xf5, 0, 0, 0, 0},
     {0x00, 0xf5, 0x00, 0xf4, 0, 0, 0, 0}, {0x00, 0x41, 0, 0, 0, 0, 0, 0},
     {0x00, 0x43, 0, 0, 0, 0, 0, 0}, {0x00, 0xc1, 0x00, 0x12},
     "f1763c7f872304e73caf73a881c34988"},
    {"B", 1000, true, {0xab, 0xc6, 0x6d, 0x5d}, {0x42, 0x09, 0x0a, 0x94, 0x21, 0x72, 0xd5, 0x86},
     {0x8e, 0xd1, 0x31, 0x8a, 0x11, 0x42, 0xd5, 0x86},
     {0x46, 0xb6, 0x44, 0x86, 0xf1, 0x2a, 0xe2, 0x0b},
     {0x81, 0x64, 0xe6, 0x25, 0x42, 0x98, 0x2c, 0xc4}, {0x50, 0x0c, 0xf8, 0x1b},
     "fa313fde71c3a3844404c0e100c6d20f"},
};

TEST(CdromSector, Mode1VectorsMatch)
{
    for (const sector_case& c : SECTORS) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> s = build_mode1(c.lba, c.counting_data);
        EXPECT_EQ(0, std::memcmp(s.data() + 2064, c.edc, 4));
        EXPECT_EQ(0, std::memcmp(s.data() + 2076, c.p0, 8));
        EXPECT_EQ(0, std::memcmp(s.data() + 2162, c.p86, 8));
        EXPECT_EQ(0, std::memcmp(s.data() + 2248, c.q0, 8));
        EXPECT_EQ(0, std::memcmp(s.data() + 2300, c.q52, 8));
        EXPECT_EQ(0, std::memcmp(s.data() + 2348, c.tail, 4));
        EXPECT_EQ(c.md5, md5_hex(s.data(), s.size()));
    }
}

TEST(CdromSector, RegenerationRestoresZeroedParity)
{
    std::vector<uint8_t> good = build_mode1(1000, true);
    std::vector<uint8_t> stripped = good;
    // 172 bytes of P parity and 104 of Q, up to the end of the sector.
    std::memset(stripped.data() + 2076, 0, 276);
    cdrom_ecc_generate(stripped.data());
    EXPECT_EQ(good, stripped);
}

TEST(CdromSector, Mode2ParityIgnoresHeaderButKeepsIt)
{
    std::vector<uint8_t> s = build_mode1(1000, true);
    s[15] = 2;
    std::vector<uint8_t> blank = s;
    // Only the copy loses its address and mode bytes, so equal parity shows that s was computed as
    // if its header were zero.
    std::fill_n(blank.begin() + 12, 4, 0);
    cdrom_ecc_generate(s.data());
    cdrom_ecc_generate(blank.data());
    EXPECT_EQ(0, std::memcmp(s.data() + 2076, blank.data() + 2076, 276));
    EXPECT_EQ(0x15, s[13]);
    EXPECT_EQ(2, s[15]);
}

TEST(CdromEdc, CheckValue)
{
    const char* text = "123456789";
    EXPECT_EQ(0x6EC2EDC4u, cdrom_edc(reinterpret_cast<const uint8_t*>(text), 9));
    EXPECT_EQ(0u, cdrom_edc(nullptr, 0));
}

TEST(Md5Helper, KnownDigest)
{
    // Mode1VectorsMatch compares whole sectors through this helper, so it gets a known answer of
    // its own.
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72",
              md5_hex(reinterpret_cast<const uint8_t*>("abc"), 3));
}

}  // namespace
