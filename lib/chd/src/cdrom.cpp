// cdrom.cpp — CD-ROM sector parity (P/Q Reed-Solomon product code) and EDC.
//
// The CD codecs store data sectors with sync and P/Q zeroed and a flag saying
// they can be rebuilt, so every flagged sector of every decoded hunk goes
// through cdrom_ecc_generate: it is table-driven and walks the sector in
// memory order for P. EDC is only needed by disc generators.

#include "cdrom.h"

#include <array>
#include <cstring>

const uint8_t cdrom_sync_pattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

namespace {

// Parity covers 2236 bytes from the header on: 1118 16-bit words.
constexpr size_t ECC_BASE = 12;
constexpr size_t ECC_P_OFFSET = 2076;
constexpr size_t ECC_Q_OFFSET = 2248;
constexpr size_t ECC_P_VECTORS = 86;
constexpr size_t ECC_P_LENGTH = 24;
constexpr size_t ECC_Q_VECTORS = 52;
constexpr size_t ECC_Q_LENGTH = 43;

struct ecc_tables {
    uint8_t mul2[256];
    uint8_t div3[256];
    // Q vector r reads sector bytes q_index[r][0..42].
    uint16_t q_index[ECC_Q_VECTORS][ECC_Q_LENGTH];
};

constexpr ecc_tables make_ecc_tables()
{
    ecc_tables t{};
    for (unsigned x = 0; x < 256; x++) {
        unsigned m = x << 1;
        if (m & 0x100)
            m ^= 0x11D;
        t.mul2[x] = uint8_t(m);
    }
    for (unsigned x = 0; x < 256; x++)
        t.div3[uint8_t(x ^ t.mul2[x])] = uint8_t(x);
    for (unsigned r = 0; r < ECC_Q_VECTORS; r++)
        for (unsigned c = 0; c < ECC_Q_LENGTH; c++)
            t.q_index[r][c] =
                uint16_t(ECC_BASE + 2 * ((44 * c + 43 * (r / 2)) % 1118) + (r % 2));
    return t;
}

constexpr ecc_tables ECC = make_ecc_tables();

std::array<uint32_t, 256> make_edc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++)
            v = (v & 1) ? (v >> 1) ^ 0xD8018001u : v >> 1;
        t[i] = v;
    }
    return t;
}

const std::array<uint32_t, 256> EDC_TABLE = make_edc_table();

// All 86 P vectors at once, row by row, so the sector is read sequentially.
void compute_p(uint8_t* sector)
{
    uint8_t a[ECC_P_VECTORS] = {};
    uint8_t b[ECC_P_VECTORS] = {};
    const uint8_t* src = sector + ECC_BASE;
    for (size_t c = 0; c < ECC_P_LENGTH; c++, src += ECC_P_VECTORS) {
        for (size_t r = 0; r < ECC_P_VECTORS; r++) {
            uint8_t v = src[r];
            a[r] = ECC.mul2[a[r] ^ v];
            b[r] ^= v;
        }
    }
    uint8_t* out = sector + ECC_P_OFFSET;
    for (size_t r = 0; r < ECC_P_VECTORS; r++) {
        uint8_t pa = ECC.div3[ECC.mul2[a[r]] ^ b[r]];
        out[r] = pa;
        out[r + ECC_P_VECTORS] = uint8_t(b[r] ^ pa);
    }
}

void compute_q(uint8_t* sector)
{
    uint8_t* out = sector + ECC_Q_OFFSET;
    for (size_t r = 0; r < ECC_Q_VECTORS; r++) {
        const uint16_t* index = ECC.q_index[r];
        uint8_t a = 0, b = 0;
        for (size_t c = 0; c < ECC_Q_LENGTH; c++) {
            uint8_t v = sector[index[c]];
            a = ECC.mul2[a ^ v];
            b ^= v;
        }
        a = ECC.div3[ECC.mul2[a] ^ b];
        out[r] = a;
        out[r + ECC_Q_VECTORS] = uint8_t(b ^ a);
    }
}

}  // namespace

void cdrom_ecc_generate(uint8_t* sector)
{
    // Mode 2 parity treats the header as zero; blank it for the computation.
    uint8_t header[4] = {};
    bool mode2 = sector[15] == 2;
    if (mode2) {
        std::memcpy(header, sector + ECC_BASE, 4);
        std::memset(sector + ECC_BASE, 0, 4);
    }
    compute_p(sector);
    compute_q(sector);
    if (mode2)
        std::memcpy(sector + ECC_BASE, header, 4);
}

uint32_t cdrom_edc(const uint8_t* data, size_t length)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < length; i++)
        crc = (crc >> 8) ^ EDC_TABLE[(crc ^ data[i]) & 0xFF];
    return crc;
}
