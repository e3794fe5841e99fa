// request_worker.cpp — the request worker: takes the commands out of the
// queue one at a time, in arrival order, and carries them out: an open
// withdraws the current image and installs the new one, a sector read is cut
// from its hunk (sector_assembly.cpp), a flush is acknowledged. A statistics
// report owed goes ahead of every command waiting: the receiver never writes
// it itself, so a host that stops reading cannot stop the receiver with it.

#include "disc/request_worker.h"

#include "disc/attempt_vote.h"
#include "disc/command_queue.h"
#include "disc/disc_state.h"
#include "disc/memory_limit.h"
#include "disc/sector_assembly.h"
#include "disc/track_table.h"
#include "link/link.h"
#include "platform/journal.h"
#include "remote/chunk_cache.h"
#include "remote/remote_file.h"
#include "state_lock.h"

#include <new>

namespace {

void send_open_error(uint8_t code)
{
    uint8_t frame[KALVO_REPLY_HEAD + 1];
    send_encoded_frame(frame, kalvo_encode_open_error(code, frame, sizeof frame));
}

void send_flush_ack(int32_t tag)
{
    uint8_t frame[KALVO_REPLY_HEAD + 1];
    send_encoded_frame(frame, kalvo_encode_flush_ack(uint8_t(tag), frame, sizeof frame));
}

// Withdraws the current image: the decoder starts nothing new, a decode in
// flight is waited for (and then discarded by the decoder), and the old
// handle is closed without state_lock.
void detach_image(disc_state& d)
{
    state_guard hold(state_lock);
    d.prefetch_hunk = -1;
    chd_file* old_image = d.current_image;
    d.current_image = nullptr;
    d.demand_hunk = -1;
    ++d.open_generation;
    while (d.decoder_busy)
        hold.wait(worker_wake);
    d.empty_all_slots();
    d.track_count = 0;
    d.counters.served_track_count.store(0, std::memory_order_relaxed);
    if (old_image != nullptr) {
        hold.unlock();
        chd_close(old_image);
    }
}

void free_hunk_buffers(disc_state& d) REQUIRES(state_lock)
{
    for (hunk_slot& slot : d.hunk_cache) {
        delete[] slot.buffer;
        slot.buffer = nullptr;
    }
    d.buffer_hunkbytes = 0;
}

// Gives every slot an empty buffer of hunkbytes with stamp 0: the buffers it
// has when they are of that size already, so a re-open of a same-sized image
// needs no memory at all; else fresh ones. On failure no slot keeps a buffer.
// state_lock held; the decoder is idle (current_image is null).
bool prepare_hunk_buffers(disc_state& d, uint32_t hunkbytes) REQUIRES(state_lock)
{
    if (hunkbytes != d.buffer_hunkbytes) {
        free_hunk_buffers(d);
        for (hunk_slot& slot : d.hunk_cache) {
            slot.buffer = new (std::nothrow) uint8_t[hunkbytes];
            if (slot.buffer == nullptr) {
                free_hunk_buffers(d);
                return false;
            }
        }
        d.buffer_hunkbytes = hunkbytes;
    }
    for (hunk_slot& slot : d.hunk_cache) {
        slot.hunk = -1;
        slot.stamp = 0;
    }
    return true;
}

// The CHD library asks before it allocates anything for an image: its own
// part, the hunk buffers the install will need and what the decoder takes
// while it retries a damaged hunk must fit together. A re-open with the
// buffers' size needs no new ones. Worker only; context is the disc state
// the worker opens into.
bool open_memory_fits(void* context, const chd_header* header, uint64_t library_bytes)
{
    const disc_state& d = *static_cast<const disc_state*>(context);
    uint64_t vote = uint64_t(header->hunkbytes) * VOTE_BUFFERS;
    uint64_t needed = header->hunkbytes == d.buffer_hunkbytes ? 0 : uint64_t(header->hunkbytes) * HUNK_SLOTS;
    return open_fits(library_bytes + vote, needed, uint64_t(d.buffer_hunkbytes) * HUNK_SLOTS);
}

// Installs the opened image and its geometry; false when its hunk buffers
// cannot be allocated.
bool install_image(disc_state& d, chd_file* image, const chd_header& header, int tracks)
{
    state_guard hold(state_lock);
    if (!prepare_hunk_buffers(d, header.hunkbytes))
        return false;
    d.image_hunkbytes = header.hunkbytes;
    d.image_totalhunks = header.totalhunks;
    d.frames_per_hunk = header.hunkbytes / CHD_FRAME_BYTES;
    d.track_count = tracks;
    d.counters.served_track_count.store(tracks, std::memory_order_relaxed);
    d.current_image = image;
    d.prefetch_hunk = 0;  // the decoder starts on hunk 0 at once
    decoder_wake.signal();
    return true;
}

// The track metadata is read from the host at every open: no check covers
// it, and a byte flipped on the way would otherwise give every later open of
// the image the same wrong track list.
int read_track_table(disc_state& d, chd_file* image)
{
    remote_read_fresh(server_remote, true);
    int tracks = build_track_table(image, d.track_table);
    remote_read_fresh(server_remote, false);
    return tracks;
}

// Opens the image on the remote file and installs it; 0, or the open error
// code to answer.
uint8_t open_and_install(disc_state& d)
{
    chd_file* image = nullptr;
    chd_error error = chd_open_core_file(&remote_file, CHD_OPEN_READ, nullptr, &image);
    if (error != CHDERR_NONE)
        return uint8_t(OPEN_ERR_CHD_BASE + error);
    const chd_header& header = *chd_get_header(image);
    uint8_t code = 0;
    int tracks = 0;
    if (header.unitbytes != CHD_FRAME_BYTES || header.hunkbytes == 0 ||
        header.hunkbytes % CHD_FRAME_BYTES != 0)
        code = OPEN_ERR_NOT_CD;
    else if ((tracks = read_track_table(d, image)) == 0)
        code = OPEN_ERR_NO_TRACKS;
    else if (tracks == TRACKS_INVALID)
        code = uint8_t(OPEN_ERR_CHD_BASE + CHDERR_INVALID_DATA);
    if (code == 0) {
        // The reads proved good. The record ends before the install, which
        // lets the decoder start a record of its own.
        remote_log_end(server_remote);
        if (!install_image(d, image, header, tracks))
            code = uint8_t(OPEN_ERR_CHD_BASE + CHDERR_OUT_OF_MEMORY);
    }
    if (code != 0)
        chd_close(image);
    return code;
}

// What the host was told, in words: its open error codes, with the CHD library's names.
const char* open_error_name(uint8_t code)
{
    if (code == OPEN_ERR_NOT_CD)
        return "not a CD image";
    if (code == OPEN_ERR_NO_TRACKS)
        return "no CD tracks in its metadata";
    return chd_error_string(chd_error(code - OPEN_ERR_CHD_BASE));
}

// Logged after the answer went out, so the host never waits for a line.
void log_opened(disc_state& d, uint32_t size, uint32_t open_ms)
{
    d.counters.opens_succeeded.fetch_add(1, std::memory_order_relaxed);
    const int tracks = d.counters.served_track_count.load(std::memory_order_relaxed);
    journal_line(JOURNAL_INFO, "opened image of %u bytes: %d track%s, %d sectors, in %u ms", size,
                 tracks, tracks == 1 ? "" : "s", tracks > 0 ? d.track_table[tracks - 1].end : 0, open_ms);
}

void log_open_failed(disc_counters& counters, uint32_t size, uint8_t code, uint32_t open_ms)
{
    counters.opens_failed.fetch_add(1, std::memory_order_relaxed);
    journal_line(JOURNAL_WARNING, "open of an image of %u bytes failed after %u ms: error %u (%s)",
                 size, open_ms, unsigned(code), open_error_name(code));
}

}  // namespace

void open_image(disc_state& d, uint32_t size)
{
    detach_image(d);

    remote_file_state& r = server_remote;
    if (size != d.last_open_size || chunk_cache_budget(*r.chunks) == 0)
        chunk_cache_reset(*r.chunks);
    r.size = size;
    r.position = 0;
    d.last_open_size = size;

    // A failed open leaves nothing behind: a range that arrived damaged (a
    // flipped byte the frame checksum passed) may be what made it fail, and
    // kept, it would fail every later open of the image the same way.
    remote_log_begin(r);
    const mono_clock::time_point start = mono_clock::now();
    uint8_t code = open_and_install(d);
    const uint32_t open_ms = elapsed_us(start, mono_clock::now()) / 1000;
    if (code != 0) {
        remote_log_drop(r);  // nothing left once the reads proved good
        send_open_error(code);
        log_open_failed(d.counters, size, code, open_ms);
        return;
    }
    send_track_list(d.track_table, d.track_count);
    log_opened(d, size, open_ms);
}

void request_worker(disc_state& d, void (*send_stats_report)(disc_counters& counters))
{
    chd_set_memory_check(open_memory_fits, &d);
    for (;;) {
        disc_command c = take_command(d);
        if (c.type == 'P')
            send_stats_report(d.counters);
        else if (c.type == 'X')
            send_flush_ack(c.value);
        else if (c.type == 'O')
            open_image(d, uint32_t(c.value));
        else if (c.type == 'C')
            read_sector(d, c.value, reply_naming(c.tag));
        else
            read_sector(d, c.value);
    }
}
