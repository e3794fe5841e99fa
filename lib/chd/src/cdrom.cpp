// cdrom.cpp — CD-ROM sector parity (P/Q Reed-Solomon product code) and EDC.
//
// The CD codecs store data sectors with sync and P/Q zeroed and a flag saying
// they can be rebuilt, so every flagged sector of every decoded hunk goes
// through cdrom_ecc_generate: it is table-driven and walks the sector in
// memory order for P. The server runs both on every cooked sector it
// rebuilds, the host's disc model and the disc generators too.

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
    // Q pair k (vectors 2k and 2k+1) reads, at step c, the 16-bit word
    // q_word[c][k] of the parity area.
    uint16_t q_word[ECC_Q_LENGTH][ECC_Q_VECTORS / 2];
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
    for (unsigned c = 0; c < ECC_Q_LENGTH; c++)
        for (unsigned k = 0; k < ECC_Q_VECTORS / 2; k++)
            t.q_word[c][k] = uint16_t((44 * c + 43 * k) % 1118);
    return t;
}

constexpr ecc_tables ECC = make_ecc_tables();

// Multiplication by 2 in GF(2^8) without a table, so that loops over many
// independent vectors compile to SIMD.
inline uint8_t gf_mul2(uint8_t x) { return uint8_t((x << 1) ^ (uint8_t(-(x >> 7)) & 0x1D)); }

// The same on both bytes of a 16-bit word.
inline uint16_t gf_mul2_pair(uint16_t x)
{
    return uint16_t(((x << 1) & 0xFEFE) ^ (((x >> 7) & 0x0101) * 0x1D));
}

// Slicing by eight: EDC[k][b] is the CRC of byte b followed by k zero bytes,
// so eight bytes fold into the CRC with eight independent lookups (8 KiB of
// tables, which stay in the first-level cache while a sector is checked).
using edc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr edc_tables make_edc_tables()
{
    edc_tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++)
            v = (v & 1) ? (v >> 1) ^ 0xD8018001u : v >> 1;
        t[0][i] = v;
    }
    for (size_t k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr edc_tables EDC = make_edc_tables();

// Lane counts rounded up to whole SIMD registers: the extra lanes compute
// throw-away values (P's read a few bytes of the next row, still inside the
// sector), and a loop of fixed, aligned length vectorises without a tail.
constexpr size_t P_LANES = 96;
constexpr size_t Q_LANES = 32;
static_assert(ECC_BASE + (ECC_P_LENGTH - 1) * ECC_P_VECTORS + P_LANES <= 2352);

// All 86 P vectors at once, row by row, so the sector is read sequentially.
void compute_p(uint8_t* sector)
{
    uint8_t a[P_LANES] = {};
    uint8_t b[P_LANES] = {};
    const uint8_t* src = sector + ECC_BASE;
    for (size_t c = 0; c < ECC_P_LENGTH; c++, src += ECC_P_VECTORS) {
        for (size_t r = 0; r < P_LANES; r++) {
            uint8_t v = src[r];
            a[r] = gf_mul2(uint8_t(a[r] ^ v));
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

// The 52 Q vectors run along diagonals; vectors 2k and 2k+1 read the two
// bytes of the same words, so they are computed as one 16-bit lane, and all
// 26 lanes advance together.
void compute_q(uint8_t* sector)
{
    constexpr size_t PAIRS = ECC_Q_VECTORS / 2;
    uint16_t a[Q_LANES] = {};
    uint16_t b[Q_LANES] = {};
    const uint8_t* src = sector + ECC_BASE;
    for (size_t c = 0; c < ECC_Q_LENGTH; c++) {
        uint16_t v[Q_LANES] = {};
        for (size_t k = 0; k < PAIRS; k++) {
            const uint8_t* w = src + 2 * size_t(ECC.q_word[c][k]);
            v[k] = uint16_t(w[0] | w[1] << 8);
        }
        for (size_t k = 0; k < Q_LANES; k++) {
            a[k] = gf_mul2_pair(uint16_t(a[k] ^ v[k]));
            b[k] ^= v[k];
        }
    }
    uint8_t* out = sector + ECC_Q_OFFSET;
    for (size_t k = 0; k < PAIRS; k++) {
        for (size_t half = 0; half < 2; half++) {
            uint8_t qa = uint8_t(a[k] >> (8 * half));
            uint8_t qb = uint8_t(b[k] >> (8 * half));
            uint8_t pa = ECC.div3[ECC.mul2[qa] ^ qb];
            out[2 * k + half] = pa;
            out[2 * k + half + ECC_Q_VECTORS] = uint8_t(qb ^ pa);
        }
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
    auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    uint32_t crc = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint32_t lo = crc ^ le32(data + i);
        uint32_t hi = le32(data + i + 4);
        crc = EDC[7][lo & 0xFF] ^ EDC[6][(lo >> 8) & 0xFF] ^ EDC[5][(lo >> 16) & 0xFF] ^
              EDC[4][lo >> 24] ^ EDC[3][hi & 0xFF] ^ EDC[2][(hi >> 8) & 0xFF] ^
              EDC[1][(hi >> 16) & 0xFF] ^ EDC[0][hi >> 24];
    }
    for (; i < length; i++)
        crc = (crc >> 8) ^ EDC[0][(crc ^ data[i]) & 0xFF];
    return crc;
}
