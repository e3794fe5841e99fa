// codec_lzma.cpp — raw LZMA1 hunks through liblzma.
//
// Every hunk is an independent stream without an end marker, so the decoder
// is re-initialised per hunk (liblzma keeps its dictionary when the size is
// unchanged) and success means: output exactly full, all input consumed.
// The dictionary only has to cover one hunk, so it is sized from the hunk.

#include "codec.h"

#include <lzma.h>

#include <new>

struct lzma_decoder {
    lzma_stream stream;
    lzma_options_lzma options;
    lzma_filter filters[2];
};

uint32_t lzma_dictionary_size(uint32_t decoded_size)
{
    uint32_t d = decoded_size < 4096 ? 4096 : decoded_size;
    if (d >= (2u << 20))
        return (d + (1u << 20) - 1) & ~((1u << 20) - 1);
    // Next value of the form 2 * 2^k or 3 * 2^k.
    for (uint32_t k = 11; k < 21; k++) {
        if ((2u << k) >= d)
            return 2u << k;
        if ((3u << k) >= d)
            return 3u << k;
    }
    return 2u << 20;
}

// liblzma's literal coder for lc 3 (0x300 << 3 two-byte probabilities) and
// the rest of its state, rounded up.
constexpr uint64_t LZMA_STATE_BYTES = 64u << 10;

uint64_t lzma_decoder_bytes(uint32_t decoded_size)
{
    return lzma_dictionary_size(decoded_size) + LZMA_STATE_BYTES;
}

lzma_decoder* lzma_decoder_new(uint32_t decoded_size)
{
    lzma_decoder* decoder = new (std::nothrow) lzma_decoder{};
    if (!decoder)
        return nullptr;
    decoder->stream = LZMA_STREAM_INIT;
    decoder->options.dict_size = lzma_dictionary_size(decoded_size);
    decoder->options.lc = 3;
    decoder->options.lp = 0;
    decoder->options.pb = 2;
    decoder->filters[0] = {LZMA_FILTER_LZMA1, &decoder->options};
    decoder->filters[1] = {LZMA_VLI_UNKNOWN, nullptr};
    if (lzma_raw_decoder(&decoder->stream, decoder->filters) != LZMA_OK) {
        lzma_end(&decoder->stream);
        delete decoder;
        return nullptr;
    }
    return decoder;
}

void lzma_decoder_free(lzma_decoder* decoder)
{
    if (!decoder)
        return;
    lzma_end(&decoder->stream);
    delete decoder;
}

chd_error lzma_decode(lzma_decoder* decoder, const uint8_t* src, uint32_t srclen, uint8_t* dest,
                      uint32_t destlen)
{
    lzma_stream& s = decoder->stream;
    if (lzma_raw_decoder(&s, decoder->filters) != LZMA_OK)
        return CHDERR_DECOMPRESSION_ERROR;
    s.next_in = src;
    s.avail_in = srclen;
    s.next_out = dest;
    s.avail_out = destlen;
    lzma_ret r = lzma_code(&s, LZMA_RUN);
    if (r != LZMA_OK && r != LZMA_STREAM_END)
        return CHDERR_DECOMPRESSION_ERROR;
    if (s.avail_out != 0 || s.avail_in != 0)
        return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
}

namespace {

chd_error lzma_hunk_decode(void* state, const uint8_t* src, uint32_t srclen, uint8_t* dest,
                           uint32_t destlen)
{
    return lzma_decode(static_cast<lzma_decoder*>(state), src, srclen, dest, destlen);
}

void lzma_hunk_release(void* state) { lzma_decoder_free(static_cast<lzma_decoder*>(state)); }

}  // namespace

uint64_t lzma_codec_state_bytes(uint32_t hunkbytes) { return lzma_decoder_bytes(hunkbytes); }

chd_error lzma_codec_create(uint32_t hunkbytes, hunk_codec* codec)
{
    lzma_decoder* decoder = lzma_decoder_new(hunkbytes);
    if (!decoder)
        return CHDERR_DECOMPRESSION_ERROR;
    codec->state = decoder;
    codec->decode = lzma_hunk_decode;
    codec->release = lzma_hunk_release;
    return CHDERR_NONE;
}
