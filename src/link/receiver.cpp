// receiver.cpp — the main thread's loop once start-up is over: reads the
// serial input, finds inbound frames and acts on each good one at once.
//
// Disc work never runs here: open, sector and flush requests become commands
// for the request worker, file data goes straight into the pending transfer,
// and a statistics request is owed to the worker. The receiver never waits
// for the output or for room in the command queue: commands beyond the queue
// and its overflow ring are dropped instead (see enqueue_command), so a host
// that stops reading still has its flushes and keep-alives read.

#include "link/receiver.h"

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

// Bounded by a frame's line time, so a frame whose length field was damaged
// never holds the receiver back for long (at the 2,000,000 fallback the
// receiver merely reads a little early).
constexpr useconds_t PARTIAL_FRAME_WAIT_MAX_US = 3500;
// While the line still has replies to send, what comes in meanwhile can wait
// to be read in one go: a host keeping several requests in flight sends the
// next one as each reply reaches it, and reading each at once wakes the
// receiver and then the worker once a sector. The receiver reads again this
// long before the line would run out of replies (time to wake the worker and
// assemble the next one), and twice as long again as its recent pauses ended
// late: a core held back (slow, busy, or under a quota) wakes the receiver
// late, and the worker after it...
constexpr int64_t BATCH_MARGIN_US = 2000;
// ...if that gains at least a millisecond, and never more than two replies'
// line time later. That much inbound line is about 4.8 KB: the tty's read
// buffer holds 4 KiB and the driver's buffers the rest, or on a line with
// RTS/CTS the host pauses for a millisecond or two until the read.
constexpr int64_t BATCH_PAUSE_MIN_US = 1000;
constexpr int64_t BATCH_PAUSE_MAX_US = 16000;

// The receiver's own state: the main thread's alone, so no lock.
struct receiver_state {
    const receiver_handlers& handlers;
    frame_parser parser;
    int32_t next_sector = -1;  // the gap fill's previous sector + 1; -1 after start and a flush
    // How much later than asked the recent pauses ended; it falls by an
    // eighth with each pause.
    int64_t recent_lateness_us = 0;
};

// The sector a gap fill starts from after a read of sector: wraps, never
// overflows.
int32_t sector_after(int32_t sector) { return int32_t(uint32_t(sector) + 1u); }

void dispatch_read_sector(receiver_state& r, const uint8_t* payload, size_t length)
{
    sector_plan plan = plan_sector_reads(r.next_sector, payload, length);
    for (int i = 0; i < plan.count; ++i)
        r.handlers.command(MSG_READ_SECTOR, plan.sectors[i], 0);
    r.next_sector = plan.next_sector;
}

// A checked read is one sector, never a gap fill; it still counts as the
// previous sector of a later gap fill, like any read.
void dispatch_checked_read(receiver_state& r, const uint8_t* payload, size_t length)
{
    kalvo_checked_request request;
    if (!kalvo_decode_checked_read(payload, length, &request))
        return;
    r.handlers.command(MSG_CHECKED_READ, request.sector, request.tag);
    r.next_sector = sector_after(request.sector);
}

// Returns false when the receiver is to stop. A payload too short for its
// type is ignored.
bool dispatch_frame(receiver_state& r, uint8_t type, const uint8_t* payload, size_t length)
{
    switch (type) {
    case MSG_OPEN: {
        uint32_t file_size;
        if (kalvo_decode_open(payload, length, &file_size))
            r.handlers.command(MSG_OPEN, int32_t(file_size), 0);
        return true;
    }
    case MSG_READ_SECTOR:
        dispatch_read_sector(r, payload, length);
        return true;
    case MSG_CHECKED_READ:
        dispatch_checked_read(r, payload, length);
        return true;
    case MSG_FLUSH:
        r.next_sector = -1;
        r.handlers.command(MSG_FLUSH, kalvo_decode_flush(payload, length), 0);
        return true;
    case MSG_FILE_DATA:
        r.handlers.file_data(payload, length);
        return true;
    case MSG_STATS:
        r.handlers.stats_request();
        return true;
    case MSG_QUIT:
        return false;
    default:
        return true;
    }
}

// The checksum failed: only a damaged file chunk has a consequence, since the
// transfer it belonged to would otherwise wait out a full period.
void damaged_frame(receiver_state& r, uint8_t type)
{
    line_counts.frames_damaged.fetch_add(1, std::memory_order_relaxed);
    if (type == MSG_FILE_DATA)
        r.handlers.file_data_damaged();
}

// The threads woken by what the block brings are woken once it is parsed.
bool parse_block(receiver_state& r, const uint8_t* bytes, size_t n)
{
    wakeup_batch batch;
    frame_parser& parser = r.parser;
    for (size_t i = 0; i < n; ++i) {
        frame_event event = parser_push(parser, bytes[i]);
        if (event == frame_event::intact) {
            if (!dispatch_frame(r, parsed_type(parser), parsed_payload(parser), parsed_length(parser)))
                return false;
        } else if (event == frame_event::damaged) {
            damaged_frame(r, parsed_type(parser));
        }
    }
    return true;
}

// The line time of the bytes a frame in progress still lacks: reading sooner
// would only wake the receiver again for a few bytes (a 1 KiB file chunk
// would cost a wake-up per FIFO load). After a read that came back short,
// which took all the driver held, what is missing is still on the wire and
// no query of the driver is needed.
useconds_t wait_for_rest_of_frame_us(const frame_parser& parser)
{
    if (!parser.collecting)
        return 0;
    size_t missing = parser.count < 3 ? 5 : parser.expected - parser.count;
    auto us = useconds_t(missing * LINE_BYTE_NS / 1000);
    return std::min(us, PARTIAL_FRAME_WAIT_MAX_US);
}

// How long to wait before the next read: the rest of a frame in progress, or
// the output's lead less the margin, whichever is longer. None after a full
// read, which may have left more behind.
useconds_t pause_before_next_read_us(const receiver_state& r, size_t bytes_read)
{
    if (bytes_read == RX_READ_BYTES)
        return 0;
    useconds_t wait = wait_for_rest_of_frame_us(r.parser);
    int64_t lead = output_lead_us() - BATCH_MARGIN_US - 2 * r.recent_lateness_us;
    if (lead >= BATCH_PAUSE_MIN_US && lead > int64_t(wait))
        wait = useconds_t(std::min(lead, BATCH_PAUSE_MAX_US));
    return wait;
}

void pause_noting_lateness(receiver_state& r, useconds_t us)
{
    mono_clock::time_point start = mono_clock::now();
    usleep(us);
    int64_t late = int64_t(elapsed_us(start, mono_clock::now())) - int64_t(us);
    r.recent_lateness_us = std::max(late, r.recent_lateness_us - r.recent_lateness_us / 8);
}

}  // namespace

sector_plan plan_sector_reads(int32_t next, const uint8_t* payload, size_t length)
{
    sector_plan plan;
    plan.next_sector = next;
    kalvo_read_request request;
    if (!kalvo_decode_read_sector(payload, length, &request))
        return plan;
    int64_t skipped = int64_t(request.sector) - int64_t(next);
    if (request.gap_fill && next >= 0 && skipped >= 1 && skipped <= GAP_FILL_MAX) {
        for (int32_t k = next; k < request.sector; ++k)
            plan.sectors[plan.count++] = k;
    }
    plan.sectors[plan.count++] = request.sector;
    plan.next_sector = sector_after(request.sector);
    return plan;
}

receiver_end run_receiver(const receiver_handlers& handlers)
{
    static uint8_t buffer[RX_READ_BYTES];
    receiver_state r{handlers, {}};
    receiver_end end = receiver_end::quit;
    for (;;) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0) {
            end = receiver_end::line_closed;
            break;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            end = receiver_end::read_failed;
            break;
        }
        line_counts.rx_bytes.fetch_add(uint32_t(n), std::memory_order_relaxed);
        last_rx_time.store(monotonic_seconds(), std::memory_order_relaxed);
        if (!parse_block(r, buffer, size_t(n)))
            break;
        if (useconds_t wait = pause_before_next_read_us(r, size_t(n)))
            pause_noting_lateness(r, wait);
    }
    restore_hardware();
    return end;
}
