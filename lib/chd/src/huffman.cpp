// huffman.cpp — building canonical decoders from untrusted code lengths.
//
// Every table comes from the file, so an inconsistent set of lengths is a
// failure, and entries that no code reaches stay detectable (zero).

#include "huffman.h"

#include <cstring>

namespace {

// Turns code lengths read from a bitstream into a flat lookup table. A caller runs huffman_init
// first, then one of the two import functions, which fill the lengths and finish with
// huffman_build. The tree import does this twice, as a small temporary decoder reads the lengths
// of the real one.
int bits_for(int value)
{
    int n = 0;
    while (value > 0) {
        n++;
        value >>= 1;
    }
    return n;
}

}  // namespace

// The table is borrowed, and its contents are not usable until huffman_build has cleared and
// filled it.
void huffman_init(huffman_decoder& decoder, int numcodes, int maxbits, uint16_t* lookup)
{
    decoder.numcodes = numcodes;
    decoder.maxbits = maxbits;
    std::memset(decoder.lengths, 0, sizeof decoder.lengths);
    decoder.lookup = lookup;
}

bool huffman_build(huffman_decoder& decoder)
{
    uint32_t count[33] = {};
    for (int s = 0; s < decoder.numcodes; s++) {
        if (decoder.lengths[s] > decoder.maxbits)
            return false;
        count[decoder.lengths[s]]++;
    }
    // Longest codes first, starting at zero; incomplete length-1 sets pass,
    // as the writer allows them.
    uint32_t next_code[33] = {};
    uint32_t start = 0;
    // Each step up halves the running total, since two codes of one length share a prefix one bit
    // shorter. Lengths 1, 2, 2 give the 2-bit codes 00 and 01, then the 1-bit code 1.
    for (int len = 32; len > 0; len--) {
        next_code[len] = start;
        uint32_t sum = start + count[len];
        if (len != 1 && (sum & 1))
            return false;
        start = sum >> 1;
    }

    uint32_t table_size = 1u << decoder.maxbits;
    std::memset(decoder.lookup, 0, table_size * sizeof(uint16_t));
    for (int s = 0; s < decoder.numcodes; s++) {
        int len = decoder.lengths[s];
        if (len == 0)
            continue;
        uint32_t code = next_code[len]++;
        int shift = decoder.maxbits - len;
        uint32_t first = code << shift;
        uint32_t last = ((code + 1) << shift) - 1;
        // Too many short codes end up here: a third code of length 1 would start exactly at
        // table_size.
        if (first >= table_size || last >= table_size || last < first)
            return false;
        uint16_t entry = uint16_t((s << 5) | len);
        for (uint32_t i = first; i <= last; i++)
            decoder.lookup[i] = entry;
    }
    return true;
}

bool huffman_import_rle(huffman_decoder& decoder, bitstream& bits)
{
    int width = decoder.maxbits >= 16 ? 5 : decoder.maxbits >= 8 ? 4 : 3;
    int cur = 0;
    while (cur < decoder.numcodes) {
        int v = int(bits.read(width));
        // The value 1 is the escape, so a real length 1 is written as 1, 1. Fields 1, 4, 2 mean
        // five lengths of 4.
        if (v != 1) {
            decoder.lengths[cur++] = uint8_t(v);
            continue;
        }
        int w = int(bits.read(width));
        if (w == 1) {
            decoder.lengths[cur++] = 1;
            continue;
        }
        int repeat = int(bits.read(width)) + 3;
        if (cur + repeat > decoder.numcodes)
            return false;
        while (repeat--)
            decoder.lengths[cur++] = uint8_t(w);
    }
    if (!huffman_build(decoder))
        return false;
    return !bits.overflowed();
}

bool huffman_import_tree(huffman_decoder& decoder, bitstream& bits)
{
    constexpr int SMALL_CODES = 24;
    constexpr int SMALL_BITS = 6;
    uint16_t small_lookup[1 << SMALL_BITS];
    huffman_decoder small;
    huffman_init(small, SMALL_CODES, SMALL_BITS, small_lookup);

    small.lengths[0] = uint8_t(bits.read(3));
    int start = int(bits.read(3)) + 1;
    bool stopped = false;
    for (int i = 1; i < SMALL_CODES; i++) {
        // Skipped symbols keep the length 0 from huffman_init; a start of 3 leaves symbols 1 and 2
        // without codes.
        if (i < start || stopped)
            continue;
        int c = int(bits.read(3));
        if (c == 7)
            stopped = true;
        else
            small.lengths[i] = uint8_t(c);
    }
    if (!huffman_build(small))
        return false;

    // With 256 codes this is bits_for(247), or 8 bits.
    int rlefullbits = bits_for(decoder.numcodes - 9);
    bool bad = false;
    int last = 0;
    int cur = 0;
    while (cur < decoder.numcodes) {
        int v = huffman_decode(small, bits, &bad);
        if (bad)
            return false;
        // Symbol 0 repeats the last length, so any other symbol stands for its value minus one.
        if (v != 0) {
            last = v - 1;
            // A length above 16 is caught by huffman_build; 255 fits a byte.
            decoder.lengths[cur++] = uint8_t(last);
            continue;
        }
        int count = int(bits.read(3)) + 2;
        // A count of 9 is the field's maximum and adds a longer field to it. The loop below cuts a
        // run that passes the last code.
        if (count == 9)
            count += int(bits.read(rlefullbits));
        for (; count > 0 && cur < decoder.numcodes; count--)
            decoder.lengths[cur++] = uint8_t(last);
    }
    if (!huffman_build(decoder))
        return false;
    return !bits.overflowed();
}
