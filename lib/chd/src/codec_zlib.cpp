// codec_zlib.cpp — raw deflate through libdeflate, whole buffer at once.
//
// Hunks are small and arrive complete, so the one-shot decompressor fits, and
// asking for an exact output size makes a short stream an error for free.

#include "codec.h"

#include <libdeflate.h>

#include <new>

struct deflate_decoder {
    libdeflate_decompressor* d;
};

deflate_decoder* deflate_decoder_new()
{
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d)
        return nullptr;
    deflate_decoder* decoder = new (std::nothrow) deflate_decoder{d};
    if (!decoder)
        libdeflate_free_decompressor(d);
    return decoder;
}

void deflate_decoder_free(deflate_decoder* decoder)
{
    if (!decoder)
        return;
    libdeflate_free_decompressor(decoder->d);
    delete decoder;
}

chd_error deflate_decode(deflate_decoder* decoder, const uint8_t* src, uint32_t srclen,
                         uint8_t* dest, uint32_t destlen)
{
    libdeflate_result r =
        libdeflate_deflate_decompress(decoder->d, src, srclen, dest, destlen, nullptr);
    return r == LIBDEFLATE_SUCCESS ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
}

namespace {

chd_error zlib_hunk_decode(void* state, const uint8_t* src, uint32_t srclen, uint8_t* dest,
                           uint32_t destlen)
{
    return deflate_decode(static_cast<deflate_decoder*>(state), src, srclen, dest, destlen);
}

void zlib_hunk_release(void* state) { deflate_decoder_free(static_cast<deflate_decoder*>(state)); }

}  // namespace

uint64_t zlib_codec_state_bytes(uint32_t) { return DEFLATE_DECODER_BYTES; }

chd_error zlib_codec_create(uint32_t, hunk_codec* codec)
{
    deflate_decoder* decoder = deflate_decoder_new();
    if (!decoder)
        return CHDERR_OUT_OF_MEMORY;
    codec->state = decoder;
    codec->decode = zlib_hunk_decode;
    codec->release = zlib_hunk_release;
    return CHDERR_NONE;
}
