// codec.cpp — from a compressor tag to a ready decoder: one row per codec, so
// that what we decode, how its state is made and what it costs stay in step.

#include "codec.h"

namespace {

// Maps a compressor tag to the functions that create its decoder and tell its memory cost. The
// public functions look the tag up in one table, so a codec is added by adding a row. A created
// hunk_codec carries its own decode and release pointers, so the table is not needed again after
// creation.
struct codec_row {
    uint32_t tag;
    chd_error (*create)(uint32_t hunkbytes, hunk_codec* codec);
    uint64_t (*state_bytes)(uint32_t hunkbytes);
};

// Binds the tag at compile time, since the table's function pointers have no parameter for it.
template <uint32_t TAG>
chd_error create_cd(uint32_t hunkbytes, hunk_codec* codec)
{
    return cd_codec_create(TAG, hunkbytes, codec);
}

template <uint32_t TAG>
uint64_t cd_state_bytes(uint32_t hunkbytes)
{
    return cd_codec_state_bytes(TAG, hunkbytes);
}

const codec_row CODECS[] = {
    {CHD_CODEC_ZLIB, zlib_codec_create, zlib_codec_state_bytes},
    {CHD_CODEC_LZMA, lzma_codec_create, lzma_codec_state_bytes},
    {CHD_CODEC_HUFF, huff_codec_create, huff_codec_state_bytes},
    {CHD_CODEC_FLAC, flac_codec_create, flac_codec_state_bytes},
    {CHD_CODEC_CDZL, create_cd<CHD_CODEC_CDZL>, cd_state_bytes<CHD_CODEC_CDZL>},
    {CHD_CODEC_CDLZ, create_cd<CHD_CODEC_CDLZ>, cd_state_bytes<CHD_CODEC_CDLZ>},
    {CHD_CODEC_CDFL, create_cd<CHD_CODEC_CDFL>, cd_state_bytes<CHD_CODEC_CDFL>},
};

const codec_row* find_codec(uint32_t tag)
{
    for (const codec_row& row : CODECS)
        if (row.tag == tag)
            return &row;
    return nullptr;
}

}  // namespace

bool hunk_codec_supported(uint32_t tag) { return find_codec(tag) != nullptr; }

chd_error hunk_codec_create(uint32_t tag, uint32_t hunkbytes, hunk_codec* codec)
{
    *codec = hunk_codec{};
    const codec_row* row = find_codec(tag);
    return row ? row->create(hunkbytes, codec) : CHDERR_UNSUPPORTED_FORMAT;
}

uint64_t hunk_codec_state_bytes(uint32_t tag, uint32_t hunkbytes)
{
    const codec_row* row = find_codec(tag);
    return row ? row->state_bytes(hunkbytes) : 0;
}

void hunk_codec_release(hunk_codec* codec)
{
    // An empty or already released codec has a null state, so releasing it again does nothing.
    if (codec->release && codec->state)
        codec->release(codec->state);
    *codec = hunk_codec{};
}
