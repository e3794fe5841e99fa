// codec_flac.cpp — headerless FLAC frames through libFLAC.
//
// The stored frames have no stream header, so the decoder is fed a synthetic
// STREAMINFO first. Its block sizes must be the encoder's true per-channel
// block size: libFLAC trusts min == max as a fixed block size and would
// otherwise insert silence between frames. The decoder is created once per
// handle and reset per hunk, which keeps its buffers.

#include "codec.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Runs libFLAC over a hunk held in memory, through callbacks that share one flac_decoder as their
// client data. flac_decode points that struct at the source and destination, resets libFLAC and
// steps it frame by frame: flac_read supplies the made-up header and then the hunk, flac_write
// stores the samples, and flac_error marks the hunk as failed. The flac_hunk layer at the end
// wraps this as a hunk codec, whose first source byte gives the sample byte order.
constexpr uint32_t FLAC_HEADER_BYTES = 42;

// Writes the 4-byte marker, a 4-byte block header and the 34-byte STREAMINFO, 42 bytes in all.
// Fields left at zero, such as frame sizes, total samples and MD5, mean unknown in FLAC.
void build_stream_header(uint8_t* h, uint32_t block_size)
{
    constexpr uint32_t RATE = 44100;
    constexpr uint32_t CHANNELS = 2;
    std::memset(h, 0, FLAC_HEADER_BYTES);
    std::memcpy(h, "fLaC", 4);
    // The top bit marks the last metadata block and type 0 is STREAMINFO; 0x22 below is its
    // length, 34.
    h[4] = 0x80;
    h[7] = 0x22;
    h[8] = h[10] = uint8_t(block_size >> 8);
    h[9] = h[11] = uint8_t(block_size);
    // The rate takes 20 bits, then 3 bits of channels minus one and 5 of sample size minus one.
    // 44100 is 0xAC44, so the bytes are 0A, C4, 42; 16 bits is stored as 15, whose low four bits
    // make the F0.
    h[18] = uint8_t(RATE >> 12);
    h[19] = uint8_t(RATE >> 4);
    h[20] = uint8_t(((RATE & 0xF) << 4) | ((CHANNELS - 1) << 1));
    h[21] = 0xF0;
}

}  // namespace

// src and dest are borrowed for the length of one flac_decode call, while decoder is owned.
struct flac_decoder {
    FLAC__StreamDecoder* decoder;
    uint8_t header[FLAC_HEADER_BYTES];
    // The current hunk, as the read callback sees it: header then src.
    const uint8_t* src;
    uint32_t srclen;
    uint64_t position;
    // Where decoded samples go.
    uint8_t* dest;
    uint32_t wanted;
    uint32_t produced;
    bool big_endian;
    bool failed;
};

namespace {

// Presents header and src as one stream. A request may span both: 100 bytes from position 0 take
// 42 from the header and 58 from src.
FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                        size_t* bytes, void* client)
{
    flac_decoder* f = static_cast<flac_decoder*>(client);
    uint64_t total = uint64_t(FLAC_HEADER_BYTES) + f->srclen;
    size_t n = 0;
    while (n < *bytes && f->position < total) {
        size_t chunk;
        if (f->position < FLAC_HEADER_BYTES) {
            chunk = std::min<size_t>(*bytes - n, FLAC_HEADER_BYTES - f->position);
            std::memcpy(buffer + n, f->header + f->position, chunk);
        } else {
            uint64_t at = f->position - FLAC_HEADER_BYTES;
            chunk = std::min<uint64_t>(*bytes - n, f->srclen - at);
            std::memcpy(buffer + n, f->src + at, chunk);
        }
        n += chunk;
        f->position += chunk;
    }
    *bytes = n;
    // Zero bytes means the stream is used up, which libFLAC has to be told explicitly.
    return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
             : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// Needed for FLAC__stream_decoder_get_decode_position, which starts from this value and takes off
// what libFLAC has buffered but not consumed.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                        void* client)
{
    *offset = static_cast<flac_decoder*>(client)->position;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* client)
{
    flac_decoder* f = static_cast<flac_decoder*>(client);
    uint32_t samples = frame->header.blocksize;
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
        samples > f->wanted - f->produced) {
        f->failed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    uint8_t* out = f->dest + size_t(f->produced) * 4;
    const FLAC__int32* left = buffer[0];
    const FLAC__int32* right = buffer[1];
    if (f->big_endian) {
        for (uint32_t i = 0; i < samples; i++, out += 4) {
            out[0] = uint8_t(left[i] >> 8);
            out[1] = uint8_t(left[i]);
            out[2] = uint8_t(right[i] >> 8);
            out[3] = uint8_t(right[i]);
        }
    } else {
        for (uint32_t i = 0; i < samples; i++, out += 4) {
            out[0] = uint8_t(left[i]);
            out[1] = uint8_t(left[i] >> 8);
            out[2] = uint8_t(right[i]);
            out[3] = uint8_t(right[i] >> 8);
        }
    }
    f->produced += samples;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client)
{
    // libFLAC can resynchronise after an error and carry on, so the flag is what makes the whole
    // hunk fail.
    static_cast<flac_decoder*>(client)->failed = true;
}

}  // namespace

flac_decoder* flac_decoder_new()
{
    flac_decoder* f = new (std::nothrow) flac_decoder{};
    if (!f)
        return nullptr;
    f->decoder = FLAC__stream_decoder_new();
    if (!f->decoder) {
        delete f;
        return nullptr;
    }
    // Has to precede init, as libFLAC accepts settings only on an uninitialised decoder. The
    // made-up header has no MD5 to compare with.
    FLAC__stream_decoder_set_md5_checking(f->decoder, false);
    // libFLAC keeps f as client data from here on, so the struct must stay at this address.
    if (FLAC__stream_decoder_init_stream(f->decoder, flac_read, nullptr, flac_tell, nullptr,
                                         nullptr, flac_write, nullptr, flac_error, f) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(f->decoder);
        delete f;
        return nullptr;
    }
    return f;
}

void flac_decoder_free(flac_decoder* f)
{
    if (!f)
        return;
    FLAC__stream_decoder_delete(f->decoder);
    delete f;
}

chd_error flac_decode(flac_decoder* f, const uint8_t* src, uint32_t srclen, uint32_t block_size,
                      bool big_endian, uint8_t* dest, uint32_t sample_frames, uint32_t* used)
{
    // The header and all per-hunk fields are set before libFLAC runs, because its callbacks read
    // them.
    build_stream_header(f->header, block_size);
    f->src = src;
    f->srclen = srclen;
    f->position = 0;
    f->dest = dest;
    f->wanted = sample_frames;
    f->produced = 0;
    f->big_endian = big_endian;
    f->failed = false;
    if (!FLAC__stream_decoder_reset(f->decoder))
        return CHDERR_DECOMPRESSION_ERROR;
    if (!FLAC__stream_decoder_process_until_end_of_metadata(f->decoder))
        return CHDERR_DECOMPRESSION_ERROR;
    // One step decodes at most one frame. End of stream is not an error by itself: the count after
    // the loop decides, so a short hunk fails there.
    while (f->produced < f->wanted && !f->failed) {
        if (!FLAC__stream_decoder_process_single(f->decoder))
            return CHDERR_DECOMPRESSION_ERROR;
        FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(f->decoder);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM ||
            state == FLAC__STREAM_DECODER_ABORTED)
            break;
    }
    if (f->failed || f->produced != f->wanted)
        return CHDERR_DECOMPRESSION_ERROR;
    if (used) {
        FLAC__uint64 position = 0;
        // The position counts the 42 header bytes too: 1042 means 1000 source bytes used.
        if (!FLAC__stream_decoder_get_decode_position(f->decoder, &position) ||
            position < FLAC_HEADER_BYTES || position - FLAC_HEADER_BYTES > srclen)
            return CHDERR_DECOMPRESSION_ERROR;
        *used = uint32_t(position - FLAC_HEADER_BYTES);
    }
    return CHDERR_NONE;
}

namespace {

struct flac_hunk {
    flac_decoder* decoder;
    uint32_t block_size;
};

// The byte before the frames is 'L' for little-endian or 'B' for big-endian output; another value
// is refused. Nothing follows the frames, so the used count is not asked for.
chd_error flac_hunk_decode(void* state, const uint8_t* src, uint32_t srclen, uint8_t* dest,
                           uint32_t destlen)
{
    flac_hunk* h = static_cast<flac_hunk*>(state);
    if (srclen < 1 || destlen % 4 != 0)
        return CHDERR_DECOMPRESSION_ERROR;
    bool big_endian;
    if (src[0] == 'L')
        big_endian = false;
    else if (src[0] == 'B')
        big_endian = true;
    else
        return CHDERR_DECOMPRESSION_ERROR;
    return flac_decode(h->decoder, src + 1, srclen - 1, h->block_size, big_endian, dest,
                       destlen / 4, nullptr);
}

void flac_hunk_release(void* state)
{
    flac_hunk* h = static_cast<flac_hunk*>(state);
    flac_decoder_free(h->decoder);
    delete h;
}

}  // namespace

uint64_t flac_codec_state_bytes(uint32_t) { return FLAC_DECODER_BYTES + sizeof(flac_hunk); }

chd_error flac_codec_create(uint32_t hunkbytes, hunk_codec* codec)
{
    if (hunkbytes % 4 != 0)
        return CHDERR_CODEC_ERROR;
    // Four bytes make a stereo sample, and halving stops at 2048 or below: 19,584 bytes give 4896,
    // 2448, then 1224.
    uint32_t block = hunkbytes / 4;
    while (block > 2048)
        block /= 2;
    flac_hunk* h = new (std::nothrow) flac_hunk{flac_decoder_new(), block};
    if (!h || !h->decoder) {
        if (h)
            delete h;
        return CHDERR_OUT_OF_MEMORY;
    }
    codec->state = h;
    codec->decode = flac_hunk_decode;
    codec->release = flac_hunk_release;
    return CHDERR_NONE;
}
