// open_path_fuzz — libFuzzer target: arbitrary bytes as the image the host holds, opened and read
// the way the server does it. The request worker's handlers run on the fuzzer's thread, the real
// decoder thread decodes, and every file request is answered from the input through
// accept_file_data (the receiver's part), so chd_open_core_file, the track table built from the
// metadata, the hunk cache and the sector arithmetic and kind conversions all run as served.
//
// After an open that answers with a track list, sectors are read across and past every track
// boundary and at the ends of the number line. Checks: one reply per request, the status byte of
// the sector's track kind, and a sector outside its track's served range and stored pregap is zero
// data (behind the generated header on a data track).

#include "disc/disc_state.h"
#include "disc/hunk_decoder.h"
#include "disc/request_worker.h"
#include "disc/sector_assembly.h"
#include "disc/sector_convert.h"
#include "disc/track_table.h"
#include "fake_line.h"
#include "host/disc_model.h"
#include "memory_file.h"
#include "remote/chunk_cache.h"
#include "remote/remote_file.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t HUNK_BYTES_MAX = 1u << 18;  // 24 slots of these stay within the fuzzer's memory
constexpr size_t SECTORS_MAX = 400;

std::mutex guard;  // the fields below, shared with the line thread
const uint8_t* image = nullptr;
size_t image_size = 0;
std::vector<peer_unit> replies;
int opens_answered = 0;

void on_unit(const peer_unit& unit)
{
    file_range range;
    if (unit.kind == UNIT_FRAME && unit.type == MSG_FILE_REQUEST && decode_file_request(unit.payload, range)) {
        std::lock_guard<std::mutex> hold(guard);
        for (const file_range& piece : cut_file_range(range, image_size)) {
            std::vector<uint8_t> payload(4 + piece.length);
            store_le32(payload.data(), piece.offset);
            std::memcpy(payload.data() + 4, image + piece.offset, piece.length);
            accept_file_data(server_remote, payload.data(), payload.size());
        }
        return;
    }
    std::lock_guard<std::mutex> hold(guard);
    if (unit.kind == UNIT_SECTOR)
        replies.push_back(unit);
    else if (unit.type == MSG_TRACK_LIST || unit.type == MSG_OPEN_ERROR)
        ++opens_answered;
    else
        std::abort();
}

// The hunk buffers of a huge hunk size would not fit in the fuzzer; the server refuses those
// by its memory check on a real board.
bool hunks_fit(const uint8_t* data, size_t size)
{
    memory_file in = make_memory_file(data, size);
    chd_file* chd = nullptr;
    if (chd_open_core_file(&in.file, CHD_OPEN_READ, nullptr, &chd) != CHDERR_NONE)
        return true;  // the server's open fails the same way, quickly
    bool fits = chd_get_header(chd)->hunkbytes <= HUNK_BYTES_MAX;
    chd_close(chd);
    return fits;
}

std::vector<int32_t> sectors_to_read()
{
    std::vector<int32_t> sectors = {INT32_MIN, INT32_MIN + 1, -450150, -151, -150, -1, 0, 1,
                                    INT32_MAX - 1, INT32_MAX};
    for (int k = 0; k < disc.track_count; ++k) {
        const track_entry& t = disc.track_table[k];
        int64_t served_end = int64_t(t.start) + t.length;
        int64_t pregap_start = int64_t(t.start) - t.stored_pregap;
        for (int64_t s : {pregap_start - 1, pregap_start, int64_t(t.start) - 1, int64_t(t.start), served_end - 1,
                          served_end, int64_t(t.end) - 1, int64_t(t.end), int64_t(t.end) + 1000})
            if (s >= INT32_MIN && s <= INT32_MAX)
                sectors.push_back(int32_t(s));
    }
    if (sectors.size() > SECTORS_MAX)
        sectors.resize(SECTORS_MAX);
    return sectors;
}

// The track a sector is served from, chosen as the server chooses it.
const track_entry& track_of(int32_t s)
{
    for (int k = 0; k < disc.track_count - 1; ++k)
        if (disc.track_table[k].end > s)
            return disc.track_table[k];
    return disc.track_table[disc.track_count - 1];
}

void check_reply(int32_t s, const track_entry& track, const peer_unit& reply)
{
    bool audio = track.kind == TRACK_AUDIO;
    if (reply.payload.size() != RAW_SECTOR_BYTES || reply.type != (audio ? SECTOR_STATUS_AUDIO : SECTOR_STATUS_DATA))
        std::abort();
    // Served: the track proper and its stored pregap.
    int64_t offset = int64_t(s) - track.start;
    if (offset < int64_t(track.length) && -offset <= int64_t(track.stored_pregap))
        return;
    size_t zero_from = 0;
    if (!audio) {
        uint8_t header[16];
        host::model_sector_header(s, header);
        header[15] = sector_mode_of(track.kind);
        if (std::memcmp(reply.payload.data(), header, sizeof header) != 0)
            std::abort();
        zero_from = sizeof header;
    }
    for (size_t i = zero_from; i < RAW_SECTOR_BYTES; ++i)
        if (reply.payload[i] != 0)
            std::abort();
}

void start_once()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    fake_line_start(on_unit);
    disc.empty_all_slots();
    chunk_cache_set_budget(server_chunk_cache, 1u << 22);
    std::thread(decoder_thread, std::ref(disc)).detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > UINT32_MAX || !hunks_fit(data, size))
        return 0;
    start_once();
    {
        std::lock_guard<std::mutex> hold(guard);
        image = data;
        image_size = size;
        replies.clear();
        opens_answered = 0;
    }
    // Same-size inputs would share the chunk cache; each input starts from an empty one.
    chunk_cache_reset(server_chunk_cache);
    open_image(disc, uint32_t(size));
    std::vector<int32_t> sectors;
    if (disc.track_count > 0) {
        sectors = sectors_to_read();
        for (int32_t s : sectors)
            read_sector(disc, s);
    }
    fake_line_sync();
    {
        std::lock_guard<std::mutex> hold(guard);
        if (opens_answered != 1 || replies.size() != sectors.size())
            std::abort();
        for (size_t i = 0; i < sectors.size(); ++i)
            check_reply(sectors[i], track_of(sectors[i]), replies[i]);
    }
    // An open of nothing withdraws the image and waits out the decoder, so no read of this input
    // is left running when its bytes go away.
    open_image(disc, 0);
    fake_line_sync();
    std::lock_guard<std::mutex> hold(guard);
    image = nullptr;
    image_size = 0;
    return 0;
}
