// bitstream.h — MSB-first bit reader shared by the v5 map and the huff codec.
//
// Bits past the end read as zero and reading never fails by itself; callers
// ask overflowed() at the points where the format says the stream must still
// be inside its data.
#pragma once

#include <cstddef>
#include <cstdint>

struct bitstream {
    const uint8_t* data;
    uint64_t length;
    uint64_t next_byte = 0;  // may run past length: those bytes are zero
    uint64_t consumed = 0;   // bits handed out so far
    uint64_t buffer = 0;     // valid bits left-aligned at bit 63
    int bits = 0;

    bitstream(const uint8_t* d, uint64_t len) : data(d), length(len) {}

    void fill()
    {
        while (bits <= 56) {
            uint64_t byte = next_byte < length ? data[next_byte] : 0;
            next_byte++;
            buffer |= byte << (56 - bits);
            bits += 8;
        }
    }

    // n in 0..32.
    uint32_t peek(int n)
    {
        if (n == 0)
            return 0;
        if (bits < n)
            fill();
        return uint32_t(buffer >> (64 - n));
    }

    void remove(int n)
    {
        if (bits < n)
            fill();
        buffer = n >= 64 ? 0 : buffer << n;
        bits -= n;
        consumed += uint64_t(n);
    }

    uint32_t read(int n)
    {
        uint32_t v = peek(n);
        remove(n);
        return v;
    }

    bool overflowed() const { return consumed > length * 8; }
};
