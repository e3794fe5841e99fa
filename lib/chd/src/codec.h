// codec.h — hunk decompressors, one per compressor slot of an open image.
//
// Each codec keeps its decoder state for the life of the handle, so decoding
// a hunk allocates nothing. The building blocks (deflate, LZMA, FLAC) are
// exposed on their own because the CD codecs combine them.
#pragma once

#include "chd.h"

#include <cstdint>

struct hunk_codec {
    void* state = nullptr;
    // Must fill exactly destlen bytes or fail.
    chd_error (*decode)(void* state, const uint8_t* src, uint32_t srclen, uint8_t* dest,
                        uint32_t destlen) = nullptr;
    void (*release)(void* state) = nullptr;
};

constexpr uint32_t CHD_CODEC_ZLIB = CHD_MAKE_TAG('z', 'l', 'i', 'b');
constexpr uint32_t CHD_CODEC_LZMA = CHD_MAKE_TAG('l', 'z', 'm', 'a');
constexpr uint32_t CHD_CODEC_HUFF = CHD_MAKE_TAG('h', 'u', 'f', 'f');
constexpr uint32_t CHD_CODEC_FLAC = CHD_MAKE_TAG('f', 'l', 'a', 'c');
constexpr uint32_t CHD_CODEC_CDZL = CHD_MAKE_TAG('c', 'd', 'z', 'l');
constexpr uint32_t CHD_CODEC_CDLZ = CHD_MAKE_TAG('c', 'd', 'l', 'z');
constexpr uint32_t CHD_CODEC_CDFL = CHD_MAKE_TAG('c', 'd', 'f', 'l');

// CHDERR_UNSUPPORTED_FORMAT for a tag we do not decode; CHDERR_CODEC_ERROR
// when hunkbytes does not suit the codec.
chd_error hunk_codec_create(uint32_t tag, uint32_t hunkbytes, hunk_codec* codec);
void hunk_codec_release(hunk_codec* codec);

// The most memory a codec's state takes for hunks of hunkbytes, decoding
// included (0 for a tag we do not decode): a caller whose every allocation is
// resident at once checks it before the codec exists.
uint64_t hunk_codec_state_bytes(uint32_t tag, uint32_t hunkbytes);

chd_error zlib_codec_create(uint32_t hunkbytes, hunk_codec* codec);
chd_error lzma_codec_create(uint32_t hunkbytes, hunk_codec* codec);
chd_error huff_codec_create(uint32_t hunkbytes, hunk_codec* codec);
chd_error flac_codec_create(uint32_t hunkbytes, hunk_codec* codec);
chd_error cd_codec_create(uint32_t tag, uint32_t hunkbytes, hunk_codec* codec);

uint64_t zlib_codec_state_bytes(uint32_t hunkbytes);
uint64_t lzma_codec_state_bytes(uint32_t hunkbytes);
uint64_t huff_codec_state_bytes(uint32_t hunkbytes);
uint64_t flac_codec_state_bytes(uint32_t hunkbytes);
uint64_t cd_codec_state_bytes(uint32_t tag, uint32_t hunkbytes);

// Raw deflate (no zlib wrapper) into exactly destlen bytes.
struct deflate_decoder;
// What one decoder takes: libdeflate's decompressor tables, with room to spare.
constexpr uint64_t DEFLATE_DECODER_BYTES = 32u << 10;
deflate_decoder* deflate_decoder_new();
void deflate_decoder_free(deflate_decoder* decoder);
chd_error deflate_decode(deflate_decoder* decoder, const uint8_t* src, uint32_t srclen,
                         uint8_t* dest, uint32_t destlen);

// Raw LZMA1 (lc 3, lp 0, pb 2, no end marker) of streams of at most
// decoded_size bytes.
struct lzma_decoder;
lzma_decoder* lzma_decoder_new(uint32_t decoded_size);
// The dictionary plus liblzma's probability tables and state.
uint64_t lzma_decoder_bytes(uint32_t decoded_size);
void lzma_decoder_free(lzma_decoder* decoder);
chd_error lzma_decode(lzma_decoder* decoder, const uint8_t* src, uint32_t srclen, uint8_t* dest,
                      uint32_t destlen);
uint32_t lzma_dictionary_size(uint32_t decoded_size);

// Headerless 16-bit stereo FLAC frames. Decodes sample_frames stereo samples
// into dest (4 bytes each, in the byte order asked for) and reports how many
// source bytes the frames used.
struct flac_decoder;
// libFLAC's decoder with its per-channel sample and residual arrays, which it
// sizes from the block size a frame declares (up to 65,535 samples): a
// damaged or hostile hunk can make any decoder grow to this.
constexpr uint64_t FLAC_DECODER_BYTES = 1280u << 10;
flac_decoder* flac_decoder_new();
void flac_decoder_free(flac_decoder* decoder);
chd_error flac_decode(flac_decoder* decoder, const uint8_t* src, uint32_t srclen,
                      uint32_t block_size, bool big_endian, uint8_t* dest,
                      uint32_t sample_frames, uint32_t* used);
