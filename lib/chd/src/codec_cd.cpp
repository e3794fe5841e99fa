// codec_cd.cpp — the CD frame codecs cdzl, cdlz and cdfl.
//
// A CD hunk is split into the 2352-byte sector areas and the 96-byte subcode
// areas of its frames, compressed separately. cdzl and cdlz also carry a
// bitmap of data sectors whose sync and P/Q parity were stripped because they
// can be rebuilt; rebuilding them is most of the cost of a data hunk.

#include "cdrom.h"
#include "codec.h"

#include <cstring>
#include <new>

namespace {

// Decodes a CD hunk into two scratch buffers, sectors and subcode, then weaves them into whole
// frames in dest. The tag fixed at creation selects the sector decoder, while subcode goes through
// deflate for all three codecs. The state owns its decoders and buffers and is overwritten by each
// hunk, so one state cannot decode two hunks at once.
struct cd_state {
    uint32_t tag;
    uint32_t frames;
    deflate_decoder* deflate;  // subcode of all three; base of cdzl
    lzma_decoder* lzma;        // base of cdlz
    flac_decoder* flac;        // base of cdfl
    uint32_t flac_block;
    uint8_t* base;             // frames * 2352
    uint8_t* subcode;          // frames * 96
};

// Also runs on a half-built state from cd_codec_create, where parts not yet made are still null.
void cd_release(void* state)
{
    cd_state* s = static_cast<cd_state*>(state);
    deflate_decoder_free(s->deflate);
    lzma_decoder_free(s->lzma);
    flac_decoder_free(s->flac);
    delete[] s->base;
    delete[] s->subcode;
    delete s;
}

void interleave(const cd_state* s, uint8_t* dest)
{
    for (uint32_t f = 0; f < s->frames; f++) {
        uint8_t* frame = dest + size_t(f) * CD_FRAME_BYTES;
        std::memcpy(frame, s->base + size_t(f) * CD_SECTOR_BYTES, CD_SECTOR_BYTES);
        std::memcpy(frame + CD_SECTOR_BYTES, s->subcode + size_t(f) * CD_SUBCODE_BYTES,
                    CD_SUBCODE_BYTES);
    }
}

chd_error cd_decode(void* state, const uint8_t* src, uint32_t srclen, uint8_t* dest,
                    uint32_t destlen)
{
    cd_state* s = static_cast<cd_state*>(state);
    // With this equality the fixed-size copies in interleave fill dest exactly.
    if (destlen != s->frames * CD_FRAME_BYTES)
        return CHDERR_DECOMPRESSION_ERROR;
    uint32_t base_bytes = s->frames * uint32_t(CD_SECTOR_BYTES);
    uint32_t sub_bytes = s->frames * uint32_t(CD_SUBCODE_BYTES);

    if (s->tag == CHD_CODEC_CDFL) {
        uint32_t used = 0;
        // One stereo sample is 4 bytes, so a 2352-byte sector holds 588. Samples are written
        // big-endian.
        chd_error e = flac_decode(s->flac, src, srclen, s->flac_block, true, s->base,
                                  base_bytes / 4, &used);
        if (e != CHDERR_NONE)
            return e;
        // No length is stored for the FLAC part; the subcode begins where the frames ended.
        // flac_decode fails if used would exceed srclen, so the subtraction cannot wrap.
        e = deflate_decode(s->deflate, src + used, srclen - used, s->subcode, sub_bytes);
        if (e != CHDERR_NONE)
            return e;
        interleave(s, dest);
        return CHDERR_NONE;
    }

    // The header is one bit per frame, rounded up to bytes, then the big-endian length of the
    // sector stream. The length takes 3 bytes once the hunk reaches 65,536 bytes. Eight frames of
    // 2448 bytes make 19,584, so the header is 1 + 2 = 3 bytes.
    uint32_t bitmap_bytes = (s->frames + 7) / 8;
    uint32_t length_bytes = destlen < 65536 ? 2 : 3;
    uint32_t header = bitmap_bytes + length_bytes;
    if (srclen < header)
        return CHDERR_DECOMPRESSION_ERROR;
    uint32_t base_length = 0;
    for (uint32_t i = 0; i < length_bytes; i++)
        base_length = (base_length << 8) | src[bitmap_bytes + i];
    // Subtracting the header, already known to fit, avoids an overflow that adding to base_length
    // could cause.
    if (base_length > srclen - header)
        return CHDERR_DECOMPRESSION_ERROR;
    const uint8_t* base_src = src + header;
    chd_error e = s->tag == CHD_CODEC_CDLZ
                      ? lzma_decode(s->lzma, base_src, base_length, s->base, base_bytes)
                      : deflate_decode(s->deflate, base_src, base_length, s->base, base_bytes);
    if (e != CHDERR_NONE)
        return e;
    uint32_t sub_at = header + base_length;
    e = deflate_decode(s->deflate, src + sub_at, srclen - sub_at, s->subcode, sub_bytes);
    if (e != CHDERR_NONE)
        return e;
    interleave(s, dest);

    // Bits count from the lowest: frame 10 is bit 2 of src[1]. This follows interleave because it
    // patches the sectors in dest, which the copy would overwrite.
    for (uint32_t f = 0; f < s->frames; f++) {
        if (!(src[f / 8] & (1u << (f % 8))))
            continue;
        uint8_t* sector = dest + size_t(f) * CD_FRAME_BYTES;
        std::memcpy(sector, cdrom_sync_pattern, sizeof cdrom_sync_pattern);
        cdrom_ecc_generate(sector);
    }
    return CHDERR_NONE;
}

}  // namespace

uint64_t cd_codec_state_bytes(uint32_t tag, uint32_t hunkbytes)
{
    uint64_t frames = hunkbytes / uint32_t(CD_FRAME_BYTES);
    uint64_t base_bytes = frames * CD_SECTOR_BYTES;
    uint64_t bytes = sizeof(cd_state) + base_bytes + frames * CD_SUBCODE_BYTES + DEFLATE_DECODER_BYTES;
    if (tag == CHD_CODEC_CDLZ)
        bytes += lzma_decoder_bytes(uint32_t(base_bytes));
    if (tag == CHD_CODEC_CDFL)
        bytes += FLAC_DECODER_BYTES;
    return bytes;
}

chd_error cd_codec_create(uint32_t tag, uint32_t hunkbytes, hunk_codec* codec)
{
    // Whole frames only, as the state is sized and addressed by frame count.
    if (hunkbytes % CD_FRAME_BYTES != 0)
        return CHDERR_CODEC_ERROR;
    cd_state* s = new (std::nothrow) cd_state{};
    if (!s)
        return CHDERR_OUT_OF_MEMORY;
    s->tag = tag;
    s->frames = hunkbytes / uint32_t(CD_FRAME_BYTES);
    uint32_t base_bytes = s->frames * uint32_t(CD_SECTOR_BYTES);
    s->base = new (std::nothrow) uint8_t[base_bytes];
    s->subcode = new (std::nothrow) uint8_t[s->frames * CD_SUBCODE_BYTES];
    s->deflate = deflate_decoder_new();
    bool ok = s->base && s->subcode && s->deflate;
    if (ok && tag == CHD_CODEC_CDLZ) {
        s->lzma = lzma_decoder_new(base_bytes);
        if (!s->lzma) {
            cd_release(s);
            return CHDERR_DECOMPRESSION_ERROR;
        }
    }
    if (ok && tag == CHD_CODEC_CDFL) {
        s->flac = flac_decoder_new();
        ok = s->flac != nullptr;
        // Repeats the encoder's choice of block size by halving until it is at most 2352: 8 frames
        // give 18,816 / 4 = 4704 samples, then 2352.
        s->flac_block = base_bytes / 4;
        while (s->flac_block > 2352)
            s->flac_block /= 2;
    }
    if (!ok) {
        cd_release(s);
        return CHDERR_OUT_OF_MEMORY;
    }
    // Set last, so a failed creation leaves codec as the caller passed it.
    codec->state = s;
    codec->decode = cd_decode;
    codec->release = cd_release;
    return CHDERR_NONE;
}
