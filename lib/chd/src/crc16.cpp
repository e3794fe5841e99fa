// crc16.cpp — table-driven CRC-16 over whole hunks, eight bytes per step.
//
// Every decoded hunk is checked, so this runs over each byte the reader
// returns; slicing by eight keeps it well below the cost of the codecs.

#include "crc16.h"

#include <array>

namespace {

using crc16_tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr crc16_tables make_crc16_tables()
{
    crc16_tables t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t v = uint16_t(i << 8);
        for (int k = 0; k < 8; k++)
            v = (v & 0x8000) ? uint16_t((v << 1) ^ 0x1021) : uint16_t(v << 1);
        t[0][i] = v;
    }
    // t[k][i]: byte i followed by k zero bytes.
    for (int k = 1; k < 8; k++)
        for (unsigned i = 0; i < 256; i++) {
            uint16_t prev = t[k - 1][i];
            t[k][i] = uint16_t((prev << 8) ^ t[0][prev >> 8]);
        }
    return t;
}

constexpr crc16_tables CRC16 = make_crc16_tables();

}  // namespace

uint16_t crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    while (length >= 8) {
        crc = uint16_t(CRC16[7][(crc >> 8) ^ data[0]] ^ CRC16[6][(crc & 0xFF) ^ data[1]] ^
                       CRC16[5][data[2]] ^ CRC16[4][data[3]] ^ CRC16[3][data[4]] ^
                       CRC16[2][data[5]] ^ CRC16[1][data[6]] ^ CRC16[0][data[7]]);
        data += 8;
        length -= 8;
    }
    while (length--)
        crc = uint16_t((crc << 8) ^ CRC16[0][(crc >> 8) ^ *data++]);
    return crc;
}
