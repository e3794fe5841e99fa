// codec.cpp — from a compressor tag to a ready decoder.

#include "codec.h"

bool hunk_codec_supported(uint32_t tag)
{
    switch (tag) {
    case CHD_CODEC_ZLIB:
    case CHD_CODEC_LZMA:
    case CHD_CODEC_HUFF:
    case CHD_CODEC_FLAC:
    case CHD_CODEC_CDZL:
    case CHD_CODEC_CDLZ:
    case CHD_CODEC_CDFL:
        return true;
    default:
        return false;
    }
}

chd_error hunk_codec_create(uint32_t tag, uint32_t hunkbytes, hunk_codec* codec)
{
    *codec = hunk_codec{};
    switch (tag) {
    case CHD_CODEC_ZLIB:
        return zlib_codec_create(hunkbytes, codec);
    case CHD_CODEC_LZMA:
        return lzma_codec_create(hunkbytes, codec);
    case CHD_CODEC_HUFF:
        return huff_codec_create(hunkbytes, codec);
    case CHD_CODEC_FLAC:
        return flac_codec_create(hunkbytes, codec);
    case CHD_CODEC_CDZL:
    case CHD_CODEC_CDLZ:
    case CHD_CODEC_CDFL:
        return cd_codec_create(tag, hunkbytes, codec);
    default:
        return CHDERR_UNSUPPORTED_FORMAT;
    }
}

void hunk_codec_release(hunk_codec* codec)
{
    if (codec->release && codec->state)
        codec->release(codec->state);
    *codec = hunk_codec{};
}
