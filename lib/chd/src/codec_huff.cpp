// codec_huff.cpp — static Huffman coding of bytes: a tree, then one code per byte.

#include "codec.h"
#include "huffman.h"

#include <new>

namespace {

// Reads a tree of code lengths from the start of each hunk, then decodes one symbol per output
// byte. The create function allocates the lookup table once and each decode rebuilds it, so two
// decodes must not run on one state at the same time.
struct huff_state {
    uint16_t lookup[1 << HUFFMAN_MAX_BITS];
};

chd_error huff_hunk_decode(void* state, const uint8_t* src, uint32_t srclen, uint8_t* dest,
                           uint32_t destlen)
{
    huff_state* h = static_cast<huff_state*>(state);
    huffman_decoder decoder;
    huffman_init(decoder, HUFFMAN_MAX_CODES, HUFFMAN_MAX_BITS, h->lookup);
    bitstream bits(src, srclen);
    if (!huffman_import_tree(decoder, bits))
        return CHDERR_DECOMPRESSION_ERROR;
    bool bad = false;
    for (uint32_t i = 0; i < destlen; i++)
        dest[i] = uint8_t(huffman_decode(decoder, bits, &bad));
    // huffman_decode sets bad but never clears it, so one check after the loop covers every byte.
    // On failure dest may already hold wrong bytes.
    if (bad || bits.overflowed())
        return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
}

void huff_hunk_release(void* state) { delete static_cast<huff_state*>(state); }

}  // namespace

uint64_t huff_codec_state_bytes(uint32_t) { return sizeof(huff_state); }

chd_error huff_codec_create(uint32_t, hunk_codec* codec)
{
    huff_state* h = new (std::nothrow) huff_state;
    if (!h)
        return CHDERR_OUT_OF_MEMORY;
    codec->state = h;
    codec->decode = huff_hunk_decode;
    codec->release = huff_hunk_release;
    return CHDERR_NONE;
}
