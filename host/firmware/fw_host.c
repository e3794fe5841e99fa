/* fw_host.c — the reference host: opens the image on the server and reads every sector of the
 * disc, answering the server's file requests from the card meanwhile.
 *
 * One loop, never blocking: the receive interrupt fills a ring, the loop parses what is there,
 * queues each file request in the owed FIFO and each sector reply to the card, then puts at most
 * one file-data frame and one sector request into the transmit ring, whose interrupt empties it.
 * File requests come between any two units and before the replies that need them, so answers
 * go first and a sector request only rides between their frames.
 *
 * Sectors are asked for with checked reads through the codec's tracker: a reply is kept only
 * when its CRC-32 holds and its tag and sector name a request in flight, so a lost request never
 * shifts a reply onto the wrong sector. A reply that proves earlier requests lost brings them
 * asked again at once; a damaged one means the stream may be out of step, so nothing more is
 * kept until the line was quiet and the image is open again, and then every request without a
 * proven reply is asked again. */
#include "fw.h"

#include "kalvo_wire.h"

/* fw_host_run's results. */
enum {
    FW_DONE = 0,
    FW_FAIL_MAJOR = 2,   /* a server of another major protocol number */
    FW_FAIL_OPEN = 3,    /* the server answered the open with an error */
    FW_FAIL_TRACKS = 4,  /* the track list changed across a restart, twice */
    FW_FAIL_CARD = 5,    /* the card could not be read or written */
    FW_FAIL_RESTARTS = 6 /* the server kept restarting or falling silent */
};

#define OWED_MAX 16     /* the server keeps far fewer in flight: re-requests and prefetch pieces */
#define WINDOW_MAX 7    /* the server holds 8 commands: the one it carries out and 7 waiting */
#define MAX_TRACKS 99
#define RX_CHUNK 64

/* The settle time and the time-outs of docs/protocol.md. */
#define QUIET_AFTER_BANNER_MS 50
#define QUIET_OUT_OF_STEP_MS 150
#define NO_BANNER_MS 2000
#define PROBE_EVERY_MS 1000
#define LOST_ANSWER_MS 2000
#define RESTARTS_MAX 20
#define QUIT_DRAIN_MS 500 /* a server that has quit reads no more: the rest need not leave */

typedef enum { WAIT_BANNER, SETTLE, OPENING, SERVING, QUITTING } host_phase;

typedef struct {
    const fw_config *config;
    host_phase phase;
    int result; /* -1 while running */

    kalvo_parser parser;
    uint8_t unit_buffer[KALVO_PARSER_BUFFER];

    kalvo_range owed[OWED_MAX]; /* file requests not yet begun, oldest first */
    unsigned owed_head, owed_count, owed_high;
    bool answering;
    kalvo_answer answer;
    uint32_t answer_end;

    /* Sector requests in flight and those found lost (to be asked again). Its tags run on
     * across restarts, so a late reply to a request given up on is never taken for a new one. */
    kalvo_tracker tracker;
    int32_t next_sector, end_sector;

    kalvo_track tracks[MAX_TRACKS];
    size_t track_count;
    bool have_tracks;
    unsigned list_differs;

    uint32_t last_rx_ms, last_tx_ms, started_ms, probe_ms, serving_ms, quit_ms;
    uint32_t quiet_ms;
    uint8_t flush_tag;

    fw_cache cache;
    uint32_t restarts, requests, sectors, bytes_in, serving_bytes_in, asked_again, damaged;
    uint8_t frame[KALVO_FRAME_MAX + 1]; /* one more: the planted fault's frame */
} fw_host;

static fw_host host;

/* ---- Small helpers ------------------------------------------------------------------------- */

static void log_value(const char *label, uint32_t value)
{
    char line[48], digits[10];
    size_t n = 0, d = 0;
    while (*label && n < sizeof line - 14)
        line[n++] = *label++;
    line[n++] = ' ';
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (d)
        line[n++] = digits[--d];
    line[n++] = '\n';
    line[n] = 0;
    board_log(line);
}

static void send(fw_host *h, const uint8_t *bytes, size_t n)
{
    board_tx(bytes, n);
    h->last_tx_ms = board_ms();
}

static void send_open(fw_host *h)
{
    send(h, h->frame, kalvo_encode_open(h->config->image_size, h->frame, sizeof h->frame));
    h->phase = OPENING;
}

/* Forgets what the old server owed and was owed; the sectors in flight are asked again once the
 * image is open again. */
static void restart(fw_host *h, uint32_t quiet_ms, const char *why)
{
    board_log(why);
    h->owed_count = 0;
    h->answering = false;
    kalvo_tracker_abandon(&h->tracker);
    h->phase = SETTLE;
    h->quiet_ms = quiet_ms;
    if (++h->restarts > RESTARTS_MAX)
        h->result = FW_FAIL_RESTARTS;
}

/* ---- Units from the server ----------------------------------------------------------------- */

static void take_banner(fw_host *h, const kalvo_unit *unit)
{
    kalvo_banner banner;
    if (!kalvo_decode_banner(unit->payload, unit->length, &banner)) {
        restart(h, QUIET_OUT_OF_STEP_MS, "out of step (a damaged banner)\n");
        return;
    }
    if (banner.major != 15) {
        log_value("server speaks major protocol", (uint32_t)banner.major);
        h->result = FW_FAIL_MAJOR;
        return;
    }
    if (h->phase == WAIT_BANNER) {
        h->phase = SETTLE;
        h->quiet_ms = QUIET_AFTER_BANNER_MS;
    } else {
        restart(h, QUIET_AFTER_BANNER_MS, "server restarted\n");
    }
}

static bool same_tracks(const fw_host *h, const kalvo_track *tracks, size_t count)
{
    size_t i;
    if (count != h->track_count)
        return false;
    for (i = 0; i < count; ++i)
        if (tracks[i].data != h->tracks[i].data || tracks[i].start != h->tracks[i].start ||
            tracks[i].end != h->tracks[i].end)
            return false;
    return true;
}

static void take_track_list(fw_host *h, const kalvo_unit *unit)
{
    static kalvo_track fresh[MAX_TRACKS]; /* not on the stack: 1,188 bytes */
    size_t count, i;
    if (!kalvo_decode_track_list(unit->payload, unit->length, fresh, MAX_TRACKS, &count)) {
        restart(h, QUIET_OUT_OF_STEP_MS, "out of step (a damaged track list)\n");
        return;
    }
    if (h->have_tracks && !same_tracks(h, fresh, count)) {
        /* A damaged byte or another file: ask once more before giving up on the disc. */
        if (++h->list_differs >= 2) {
            board_log("the image changed: its track list differs\n");
            h->result = FW_FAIL_TRACKS;
        } else {
            send_open(h);
        }
        return;
    }
    if (!h->have_tracks) {
        for (i = 0; i < count; ++i)
            h->tracks[i] = fresh[i];
        h->track_count = count;
        h->have_tracks = true;
        h->end_sector = h->tracks[count - 1].end;
        if (h->config->last_sector > 0 && h->config->last_sector < h->end_sector)
            h->end_sector = h->config->last_sector;
        h->serving_ms = board_ms();
        h->serving_bytes_in = h->bytes_in;
    }
    h->list_differs = 0;
    h->phase = SERVING;
}

static void take_frame(fw_host *h, const kalvo_unit *unit)
{
    kalvo_range range;
    uint8_t code;
    switch (unit->type) {
    case KALVO_MSG_FILE_REQUEST:
        if (!kalvo_decode_file_request(unit->payload, unit->length, &range)) {
            restart(h, QUIET_OUT_OF_STEP_MS, "out of step (a damaged file request)\n");
        } else if (h->owed_count < OWED_MAX) {
            /* A full FIFO drops the newest: the server asks again for what it still misses. */
            h->owed[(h->owed_head + h->owed_count++) % OWED_MAX] = range;
            ++h->requests;
            if (h->owed_count > h->owed_high)
                h->owed_high = h->owed_count;
        }
        break;
    case KALVO_MSG_TRACK_LIST:
        if (h->phase == OPENING) /* one from before a fault is the old server's */
            take_track_list(h, unit);
        break;
    case KALVO_MSG_OPEN_ERROR:
        if (h->phase == OPENING && kalvo_decode_open_error(unit->payload, unit->length, &code)) {
            log_value("open error", code);
            h->result = FW_FAIL_OPEN;
        }
        break;
    case KALVO_MSG_FLUSH_ACK:
        if (h->phase == WAIT_BANNER) { /* the probe of a late start: the server is at speed */
            h->phase = SETTLE;
            h->quiet_ms = 0;
        }
        break;
    default: /* statistics replies: not asked for */
        break;
    }
}

static void take_checked(fw_host *h, const kalvo_unit *unit)
{
    kalvo_checked_reply reply;
    kalvo_request request;
    switch (kalvo_tracker_reply(&h->tracker, unit, &reply, &request)) {
    case KALVO_TRACK_MATCHED:
        /* Kept as the bare reply it proves: the status byte a plain read would carry. */
        if (!storage_keep_sector(request.sector,
                                 reply.data ? KALVO_SECTOR_DATA : KALVO_SECTOR_AUDIO,
                                 reply.sector_bytes))
            h->result = FW_FAIL_CARD;
        ++h->sectors;
        break;
    case KALVO_TRACK_DAMAGED:
        /* A byte lost, doubled or flipped: what follows may be out of step, so nothing more is
         * taken until a quiet line and a fresh open, which also finds a restart behind it. */
        ++h->damaged;
        restart(h, QUIET_OUT_OF_STEP_MS, "a damaged sector reply: opening again\n");
        break;
    default: /* a late reply to a request given up on, before a restart or out of step */
        break;
    }
}

static void take_unit(fw_host *h, const kalvo_unit *unit)
{
    if (unit->kind == KALVO_UNIT_BANNER)
        take_banner(h, unit);
    else if (unit->kind == KALVO_UNIT_FRAME)
        take_frame(h, unit);
    else if (unit->kind == KALVO_UNIT_CHECKED)
        take_checked(h, unit);
    /* A bare sector reply answers no request of this host's: it asks with checked reads only. */
}

static bool receive(fw_host *h)
{
    uint8_t chunk[RX_CHUNK];
    size_t n, at;
    bool any = false;
    kalvo_unit unit;
    while (h->result < 0 && (n = board_rx(chunk, sizeof chunk)) > 0) {
        any = true;
        h->last_rx_ms = board_ms();
        h->bytes_in += (uint32_t)n;
        if (h->phase == SETTLE)
            continue; /* the server discards its input now; what it sends is out of step */
        for (at = 0; at < n && h->result < 0 && h->phase != SETTLE;) {
            at += kalvo_parser_feed(&h->parser, chunk + at, n - at, &unit);
            if (h->parser.error != KALVO_PARSE_OK)
                restart(h, QUIET_OUT_OF_STEP_MS, "out of step\n");
            else if (unit.kind != KALVO_UNIT_NONE)
                take_unit(h, &unit);
        }
    }
    return any;
}

/* ---- What the host sends ------------------------------------------------------------------- */

static bool read_image(void *context, uint32_t offset, uint8_t *out, size_t n)
{
    return fw_cache_read((fw_cache *)context, offset, out, n);
}

/* The planted fault: pieces of answer_cut bytes, framed by hand since the codec refuses them. */
static size_t faulty_piece(fw_host *h)
{
    uint32_t offset = (uint32_t)h->answer.next, n = h->config->answer_cut, i;
    uint16_t sum;
    if (n > h->answer.end - h->answer.next)
        n = (uint32_t)(h->answer.end - h->answer.next);
    if (n == 0 || n > KALVO_FRAME_MAX - 9 ||
        !fw_cache_read(&h->cache, offset, h->frame + 8, n))
        return 0;
    h->frame[0] = KALVO_SYNC;
    h->frame[1] = KALVO_MSG_FILE_DATA;
    h->frame[2] = (uint8_t)((n + 4) & 0xff);
    h->frame[3] = (uint8_t)((n + 4) >> 8);
    for (i = 0; i < 4; ++i)
        h->frame[4 + i] = (uint8_t)(offset >> (8 * i));
    sum = kalvo_checksum(h->frame + 1, n + 7);
    h->frame[8 + n] = (uint8_t)(sum & 0xff);
    h->frame[9 + n] = (uint8_t)(sum >> 8);
    h->answer.next += n;
    return n + 10;
}

/* One file-data frame of the oldest request owed, when the ring has room for it. */
static bool answer_one(fw_host *h)
{
    size_t n;
    if (!h->answering) {
        if (h->owed_count == 0)
            return false;
        kalvo_answer_begin(&h->answer, h->owed[h->owed_head], h->config->image_size);
        h->owed_head = (h->owed_head + 1) % OWED_MAX;
        --h->owed_count;
        h->answering = true;
        fw_cache_expect(&h->cache, (uint32_t)h->answer.end);
    }
    if (kalvo_answer_done(&h->answer)) { /* a range past the file's end: nothing to send */
        h->answering = false;
        return true;
    }
    if (board_tx_room() < sizeof h->frame)
        return false;
    if (h->config->answer_cut == KALVO_FILE_DATA_MAX)
        n = kalvo_answer_next(&h->answer, read_image, &h->cache, h->frame, sizeof h->frame);
    else
        n = faulty_piece(h);
    if (n == 0) {
        board_log("the card could not be read\n");
        h->result = FW_FAIL_CARD;
        return false;
    }
    send(h, h->frame, n);
    if (kalvo_answer_done(&h->answer))
        h->answering = false;
    return true;
}

/* One checked read: a request found lost first (the server will never answer it), else the next
 * sector. Lost requests came out of the window, so the window bounds both together. */
static bool request_one(fw_host *h)
{
    kalvo_request again;
    int32_t sector;
    size_t n;
    if (h->phase != SERVING || kalvo_tracker_in_flight(&h->tracker) >= h->config->window ||
        board_tx_room() < 16)
        return false;
    if (kalvo_tracker_lost(&h->tracker, &again)) {
        sector = again.sector;
        ++h->asked_again;
    } else if (h->next_sector < h->end_sector) {
        sector = h->next_sector++;
    } else {
        return false;
    }
    /* Never 0: in flight and lost together are at most the window, far below KALVO_TRACK_MAX. */
    n = kalvo_tracker_send(&h->tracker, sector, 0, h->frame, sizeof h->frame);
    send(h, h->frame, n);
    return true;
}

static bool all_read(const fw_host *h)
{
    return h->phase == SERVING && h->next_sector >= h->end_sector &&
           kalvo_tracker_in_flight(&h->tracker) == 0 && h->tracker.lost_count == 0 &&
           h->owed_count == 0 && !h->answering;
}

/* ---- Time ---------------------------------------------------------------------------------- */

static bool step_time(fw_host *h, uint32_t now)
{
    switch (h->phase) {
    case WAIT_BANNER:
        /* Started after the server: it is at speed already, and a flush tells it is there. */
        if (now - h->started_ms >= NO_BANNER_MS && now - h->probe_ms >= PROBE_EVERY_MS &&
            board_tx_room() >= 16) {
            h->probe_ms = now;
            send(h, h->frame, kalvo_encode_flush(++h->flush_tag, h->frame, sizeof h->frame));
            return true;
        }
        return false;
    case SETTLE:
        if (now - h->last_rx_ms < h->quiet_ms || board_tx_room() < 16)
            return false;
        kalvo_parser_reset(&h->parser);
        send_open(h);
        return true;
    case OPENING:
    case SERVING:
        /* The server is never silent for long while it owes an answer: 2 s without a unit and
         * nothing to send mean the answer was lost, or the server restarted unseen. */
        if (h->owed_count == 0 && !h->answering &&
            (h->phase == OPENING || kalvo_tracker_in_flight(&h->tracker) > 0) &&
            now - h->last_rx_ms >= LOST_ANSWER_MS && now - h->last_tx_ms >= LOST_ANSWER_MS) {
            restart(h, 0, "no answer for 2 s: opening again\n");
            return true;
        }
        return false;
    default:
        return false;
    }
}

static void report(const fw_host *h)
{
    uint32_t serving = board_ms() - h->serving_ms;
    log_value("sectors", h->sectors);
    log_value("serving_ms", serving);
    log_value("serving_bytes_in", h->bytes_in - h->serving_bytes_in);
    log_value("file_requests", h->requests);
    log_value("owed_high", h->owed_high); /* requests waiting behind the one being answered */
    log_value("restarts", h->restarts);
    log_value("asked_again", h->asked_again); /* requests found lost, or in flight at a restart */
    log_value("damaged", h->damaged);         /* checked replies whose CRC-32 failed */
    log_value("card_reads", h->cache.reads);
    log_value("card_blocks", h->cache.blocks_read);
    log_value("cache_hits", h->cache.hits);
}

int fw_host_run(const fw_config *config)
{
    fw_host *h = &host;
    bool busy;
    if (config->window < 1 || config->window > WINDOW_MAX || config->answer_cut == 0)
        return 1;
    h->config = config;
    h->result = -1;
    h->phase = WAIT_BANNER;
    kalvo_parser_init(&h->parser, h->unit_buffer, sizeof h->unit_buffer);
    fw_cache_reset(&h->cache);
    kalvo_tracker_init(&h->tracker, 0);
    h->started_ms = h->last_rx_ms = h->last_tx_ms = board_ms();
    h->probe_ms = h->started_ms - PROBE_EVERY_MS;
    while (h->result < 0) {
        busy = receive(h);
        if (h->result >= 0)
            break;
        busy |= step_time(h, board_ms());
        busy |= answer_one(h);
        busy |= request_one(h);
        if (h->phase == QUITTING) {
            if (board_tx_drained() || board_ms() - h->quit_ms > QUIT_DRAIN_MS)
                h->result = FW_DONE;
        } else if (all_read(h) && board_tx_room() >= 16) {
            /* Only now: a quit while an answer is owed drops what the server still sends. */
            send(h, h->frame, kalvo_encode_quit(h->frame, sizeof h->frame));
            h->phase = QUITTING;
            h->quit_ms = board_ms();
            report(h);
            busy = true;
        }
        if (!busy)
            board_idle();
    }
    return h->result;
}
