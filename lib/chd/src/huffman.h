// huffman.h — the canonical Huffman decoder of the v5 map and the huff codec.
//
// Code lengths arrive in one of two encodings (a small RLE scheme for the map,
// a Huffman-coded one for the huff codec); both end in the same canonical
// assignment, in which the longest codes take the smallest values.
#pragma once

#include "bitstream.h"

#include <cstdint>

constexpr int HUFFMAN_MAX_CODES = 256;
constexpr int HUFFMAN_MAX_BITS = 16;

struct huffman_decoder {
    int numcodes;
    int maxbits;
    uint8_t lengths[HUFFMAN_MAX_CODES];
    // 2^maxbits entries of (symbol << 5) | length; 0 marks an entry no code
    // covers, which a well-formed tree never reaches.
    uint16_t* lookup;
};

// lookup must have room for 1 << maxbits entries.
void huffman_init(huffman_decoder& decoder, int numcodes, int maxbits, uint16_t* lookup);

// Canonical codes from decoder.lengths, then the lookup table.
bool huffman_build(huffman_decoder& decoder);

// The map's encoding: fixed-width fields with an escape for runs.
bool huffman_import_rle(huffman_decoder& decoder, bitstream& bits);

// The huff codec's encoding: lengths coded with a 24-symbol tree.
bool huffman_import_tree(huffman_decoder& decoder, bitstream& bits);

// Decodes one symbol. An uncovered table entry sets *bad and consumes nothing.
inline int huffman_decode(const huffman_decoder& decoder, bitstream& bits, bool* bad)
{
    uint16_t entry = decoder.lookup[bits.peek(decoder.maxbits)];
    *bad |= entry == 0;
    bits.remove(entry & 0x1F);
    return entry >> 5;
}
