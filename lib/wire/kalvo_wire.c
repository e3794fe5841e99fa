/* kalvo_wire.c — see kalvo_wire.h. Byte loops instead of memcpy, so that a freestanding build
 * links without a libc. */
#include "kalvo_wire.h"

/* Two framings share this code. Frames to the server carry this head, the payload and a checksum;
   what the server sends has no sync byte and no checksum, and the first byte of a unit tells how
   its end is found. Encoders return the bytes written, or 0 if the result does not fit. */
#define FRAME_HEAD 4    /* sync, type, LE16 length */
#define FILE_OFFSET_BYTES 4

static void copy_bytes(uint8_t *to, const uint8_t *from, size_t n)
{
    size_t i;
    for (i = 0; i < n; ++i)
        to[i] = from[i];
}

/* The sum wraps modulo 65,536: FF FF gives 0x01FE, and a sum of 0x10001 is kept as 1. Encoder and
   decoder both start it at the type byte, so the sync byte is not covered. */
uint16_t kalvo_checksum(const uint8_t *bytes, size_t n)
{
    uint16_t sum = 0;
    size_t i;
    for (i = 0; i < n; ++i)
        sum = (uint16_t)(sum + bytes[i]);
    return sum;
}

/* ---- Inbound frames ------------------------------------------------------------------------ */

static bool frame_fits(size_t n, size_t capacity)
{
    /* The payload limit is tested first, so the addition on the right is not reached with an n
       large enough to wrap. */
    return n <= KALVO_MAX_PAYLOAD && capacity >= n + KALVO_FRAME_OVERHEAD;
}

/* The payload is already at out + FRAME_HEAD: adds the head and the checksum around it. */
static size_t close_frame(uint8_t type, size_t n, uint8_t *out)
{
    out[0] = KALVO_SYNC;
    out[1] = type;
    kalvo_store_le16(out + 2, (uint16_t)n);
    /* The sum covers the type, the two length bytes and the payload, so the head must be complete
       before it is taken. With n = 4 it runs over out[1] to out[7] and is stored in out[8] and
       out[9]. */
    kalvo_store_le16(out + FRAME_HEAD + n, kalvo_checksum(out + 1, n + 3));
    return n + KALVO_FRAME_OVERHEAD;
}

/* Writes nothing when the frame does not fit. With n = 0 the payload is not dereferenced, which is
   why the messages without a body can pass NULL. */
size_t kalvo_encode_frame(uint8_t type, const uint8_t *payload, size_t n, uint8_t *out,
                          size_t capacity)
{
    if (!frame_fits(n, capacity))
        return 0;
    copy_bytes(out + FRAME_HEAD, payload, n);
    return close_frame(type, n, out);
}

size_t kalvo_encode_open(uint32_t file_size, uint8_t *out, size_t capacity)
{
    uint8_t payload[4];
    kalvo_store_le32(payload, file_size);
    return kalvo_encode_frame(KALVO_MSG_OPEN, payload, sizeof payload, out, capacity);
}

/* The flag is sent by the payload's length: byte 4 is set to 1 in either case, but goes out only
   when gap_fill asks for five bytes. A four-byte request reads back as gap_fill false. A negative
   sector travels as two's complement: -150 becomes 6A FF FF FF. */
size_t kalvo_encode_read_sector(int32_t sector, bool gap_fill, uint8_t *out, size_t capacity)
{
    uint8_t payload[5];
    kalvo_store_le32(payload, (uint32_t)sector);
    payload[4] = 1;
    return kalvo_encode_frame(KALVO_MSG_READ_SECTOR, payload, gap_fill ? 5 : 4, out, capacity);
}

/* The tag comes back in the checked reply, where kalvo_tracker_reply compares it and the sector
   with the requests in flight. */
size_t kalvo_encode_checked_read(int32_t sector, uint8_t tag, uint8_t *out, size_t capacity)
{
    uint8_t payload[5];
    kalvo_store_le32(payload, (uint32_t)sector);
    payload[4] = tag;
    return kalvo_encode_frame(KALVO_MSG_CHECKED_READ, payload, sizeof payload, out, capacity);
}

size_t kalvo_encode_flush(uint8_t tag, uint8_t *out, size_t capacity)
{
    return kalvo_encode_frame(KALVO_MSG_FLUSH, &tag, 1, out, capacity);
}

size_t kalvo_encode_stats(uint8_t *out, size_t capacity)
{
    return kalvo_encode_frame(KALVO_MSG_STATS, NULL, 0, out, capacity);
}

size_t kalvo_encode_quit(uint8_t *out, size_t capacity)
{
    return kalvo_encode_frame(KALVO_MSG_QUIT, NULL, 0, out, capacity);
}

/* Builds the frame in place rather than through kalvo_encode_frame, which would need offset and
   data joined in a second buffer first. */
size_t kalvo_encode_file_data(uint32_t offset, const uint8_t *data, size_t n, uint8_t *out,
                              size_t capacity)
{
    /* n is bounded before FILE_OFFSET_BYTES is added to it, so the sum cannot wrap. */
    if (n > KALVO_FILE_DATA_MAX || !frame_fits(FILE_OFFSET_BYTES + n, capacity))
        return 0;
    kalvo_store_le32(out + FRAME_HEAD, offset);
    copy_bytes(out + FRAME_HEAD + FILE_OFFSET_BYTES, data, n);
    return close_frame(KALVO_MSG_FILE_DATA, FILE_OFFSET_BYTES + n, out);
}

/* Looks at the front of a receive buffer without consuming anything. INCOMPLETE asks for the same
   bytes again with more behind them; on OK, out->size is how far to advance to the next frame. out
   is written on OK alone, and its payload points into bytes, so it lasts no longer than that
   buffer does. */
kalvo_frame_status kalvo_decode_frame(const uint8_t *bytes, size_t n, kalvo_frame *out)
{
    size_t length;
    if (n < 1)
        return KALVO_FRAME_INCOMPLETE;
    if (bytes[0] != KALVO_SYNC)
        return KALVO_FRAME_BAD_SYNC;
    if (n < FRAME_HEAD)
        return KALVO_FRAME_INCOMPLETE;
    length = kalvo_load_le16(bytes + 2);
    /* Refused before the payload is waited for: a damaged length of 0xFFFF would otherwise hold
       the caller at INCOMPLETE until some 65,000 more bytes had come in. */
    if (length > KALVO_MAX_PAYLOAD)
        return KALVO_FRAME_TOO_LONG;
    if (n < length + KALVO_FRAME_OVERHEAD)
        return KALVO_FRAME_INCOMPLETE;
    /* Must follow the size test above, since it reads up to the last checksum byte. */
    if (kalvo_checksum(bytes + 1, length + 3) != kalvo_load_le16(bytes + FRAME_HEAD + length))
        return KALVO_FRAME_BAD_CHECKSUM;
    out->type = bytes[1];
    out->payload = bytes + FRAME_HEAD;
    out->length = length;
    out->size = length + KALVO_FRAME_OVERHEAD;
    return KALVO_FRAME_OK;
}

/* The smallest payload the inbound decoders below accept; longer ones pass and the excess is
   ignored. A result of 0 also covers types this switch does not list, so it does not show that a
   type is known. Flush falls under it because its tag may be absent. */
size_t kalvo_inbound_least_payload(uint8_t type)
{
    switch (type) {
    case KALVO_MSG_OPEN:
    case KALVO_MSG_READ_SECTOR:
    case KALVO_MSG_FILE_DATA: return 4;
    case KALVO_MSG_CHECKED_READ: return 5;
    default: return 0;
    }
}

bool kalvo_decode_open(const uint8_t *payload, size_t n, uint32_t *file_size)
{
    if (n < kalvo_inbound_least_payload(KALVO_MSG_OPEN))
        return false;
    *file_size = kalvo_load_le32(payload);
    return true;
}

bool kalvo_decode_read_sector(const uint8_t *payload, size_t n, kalvo_read_request *out)
{
    if (n < kalvo_inbound_least_payload(KALVO_MSG_READ_SECTOR))
        return false;
    out->sector = (int32_t)kalvo_load_le32(payload);
    /* The fifth byte is optional, so its presence is tested before it is read. */
    out->gap_fill = n >= 5 && payload[4] != 0;
    return true;
}

bool kalvo_decode_checked_read(const uint8_t *payload, size_t n, kalvo_checked_request *out)
{
    if (n < kalvo_inbound_least_payload(KALVO_MSG_CHECKED_READ))
        return false;
    out->sector = (int32_t)kalvo_load_le32(payload);
    out->tag = payload[4];
    return true;
}

/* A missing tag reads as 0 and cannot be told from a tag of 0 that was sent. */
uint8_t kalvo_decode_flush(const uint8_t *payload, size_t n)
{
    return n >= 1 ? payload[0] : 0;
}

/* out->data points into the payload, nothing is copied. A payload of exactly four bytes is
   accepted and gives a piece of length 0. */
bool kalvo_decode_file_data(const uint8_t *payload, size_t n, kalvo_file_data *out)
{
    if (n < kalvo_inbound_least_payload(KALVO_MSG_FILE_DATA))
        return false;
    out->offset = kalvo_load_le32(payload);
    out->data = payload + FILE_OFFSET_BYTES;
    out->length = n - FILE_OFFSET_BYTES;
    return true;
}

/* ---- The server's output stream ------------------------------------------------------------ */

static const uint8_t banner_prefix[] = {'\r', '\n', 'K', 'A', 'L', 'V', 'O'};

static bool is_frame_letter(uint8_t b)
{
    return b == KALVO_MSG_FILE_REQUEST || b == KALVO_MSG_TRACK_LIST || b == KALVO_MSG_OPEN_ERROR ||
           b == KALVO_MSG_FLUSH_ACK || b == KALVO_MSG_STATS_REPLY;
}

static bool is_sector_status(uint8_t b)
{
    return b == KALVO_SECTOR_DATA || b == KALVO_SECTOR_AUDIO;
}

static bool is_checked_status(uint8_t b)
{
    return b == KALVO_CHECKED_DATA || b == KALVO_CHECKED_AUDIO;
}

/* The parser keeps the pointer and collects units in this buffer, so it must outlive the parser
   and stay untouched between calls. A missing or short buffer is reported through parser->error,
   not by a return value. */
void kalvo_parser_init(kalvo_parser *parser, uint8_t *buffer, size_t capacity)
{
    parser->buffer = buffer;
    parser->capacity = capacity;
    kalvo_parser_reset(parser);
}

/* Drops a partly received unit and clears a parse error. kalvo_parser_feed consumes nothing while
   an error is set, so this call is the way to resume. NO_BUFFER is worked out afresh and comes
   back if the buffer is still unfit. */
void kalvo_parser_reset(kalvo_parser *parser)
{
    parser->fill = 0;
    parser->expected = 0;
    parser->error = parser->buffer && parser->capacity >= KALVO_PARSER_BUFFER
                        ? KALVO_PARSE_OK
                        : KALVO_PARSE_NO_BUFFER;
}

/* Describes the finished unit by pointers into the parser's buffer. Resetting fill leaves the
   bytes in place, so the unit stays readable until the next feed writes over it. */
static void take_unit(kalvo_parser *parser, kalvo_unit *out)
{
    const uint8_t first = parser->buffer[0];
    if (first == '\r') {
        out->kind = KALVO_UNIT_BANNER;
        out->type = 0;
        out->payload = parser->buffer;
        /* The whole line is handed over, prefix and final "\r\n" included, because
           kalvo_decode_banner checks them again. */
        out->length = parser->fill;
    } else if (is_sector_status(first)) {
        out->kind = KALVO_UNIT_SECTOR;
        out->type = first;
        out->payload = parser->buffer + 1;
        out->length = KALVO_SECTOR_BYTES;
    } else if (is_checked_status(first)) {
        out->kind = KALVO_UNIT_CHECKED;
        out->type = first;
        out->payload = parser->buffer + 1;
        out->length = KALVO_CHECKED_REPLY_BYTES - 1;
    } else {
        out->kind = KALVO_UNIT_FRAME;
        out->type = first;
        out->payload = parser->buffer + KALVO_REPLY_HEAD;
        out->length = parser->fill - KALVO_REPLY_HEAD;
    }
    parser->fill = 0;
    parser->expected = 0;
}

/* The banner has no length: it ends at the "\r\n" after its prefix. */
static bool banner_byte(kalvo_parser *parser, uint8_t b, bool *complete)
{
    /* n is the length the line will have with this byte. */
    const size_t n = parser->fill + 1;
    if (n <= sizeof banner_prefix) {
        if (b != banner_prefix[n - 1]) {
            parser->error = KALVO_PARSE_BAD_BANNER;
            return false;
        }
    } else if (n > KALVO_BANNER_MAX) {
        parser->error = KALVO_PARSE_BAD_BANNER;
        return false;
    }
    /* Stored before the end is tested, since that test looks at the byte before this one. The
       "\r\n" inside the prefix does not end the line, because n must exceed seven: "\r\nKALVO1
       2F\r\n" completes at n = 13, with '\r' in buffer[11]. */
    parser->buffer[parser->fill++] = b;
    *complete = n > sizeof banner_prefix && b == '\n' && parser->buffer[n - 2] == '\r';
    return true;
}

/* Chooses by the first byte how the unit's end will be found. The byte is not stored here; the
   branch that kalvo_parser_feed takes next stores it. */
static bool start_unit(kalvo_parser *parser, uint8_t b)
{
    if (b == '\r' || is_frame_letter(b)) {
        parser->expected = 0; /* banner: by its content; frame: once its length is in */
        return true;
    }
    if (is_sector_status(b)) {
        parser->expected = KALVO_SECTOR_REPLY_BYTES;
        return true;
    }
    if (is_checked_status(b)) {
        parser->expected = KALVO_CHECKED_REPLY_BYTES;
        return true;
    }
    parser->error = KALVO_PARSE_BAD_START;
    return false;
}

/* A frame head byte; false when the length it completes is too long. */
static bool head_byte(kalvo_parser *parser, uint8_t b)
{
    size_t length;
    parser->buffer[parser->fill++] = b;
    if (parser->fill < KALVO_REPLY_HEAD)
        return true;
    length = kalvo_load_le16(parser->buffer + 1);
    if (length > KALVO_MAX_SEND_PAYLOAD) {
        parser->error = KALVO_PARSE_TOO_LONG;
        return false;
    }
    /* With a length of 0 this equals the fill already reached, so the feed loop completes the
       frame on this same byte. */
    parser->expected = KALVO_REPLY_HEAD + length;
    return true;
}

/* Stops after one complete unit, so the caller handles it and feeds the remaining bytes again.
   kind stays NONE when the input ran out or an error is set, and parser->error tells which. On a
   new error the result is the index of the byte that caused it, which is not counted as consumed.
   Units may be split across calls at any byte. */
size_t kalvo_parser_feed(kalvo_parser *parser, const uint8_t *bytes, size_t n, kalvo_unit *out)
{
    size_t i = 0;
    out->kind = KALVO_UNIT_NONE;
    while (i < n && parser->error == KALVO_PARSE_OK) {
        bool complete = false;
        if (parser->fill == 0 && !start_unit(parser, bytes[i]))
            break;
        /* While fill is 0 the first byte is still in the input, and the buffer holds leftovers
           from the previous unit. */
        if ((parser->fill ? parser->buffer[0] : bytes[i]) == '\r') {
            if (!banner_byte(parser, bytes[i], &complete))
                break;
            ++i;
        } else if (parser->expected == 0) {
            if (!head_byte(parser, bytes[i]))
                break;
            ++i;
        } else {
            /* Once the size is known, the rest is copied in blocks. With 10 expected, 3 held and 4
               available, it takes 4 now and the last 3 on a later call. */
            size_t take = parser->expected - parser->fill;
            if (take > n - i)
                take = n - i;
            copy_bytes(parser->buffer + parser->fill, bytes + i, take);
            parser->fill += take;
            i += take;
        }
        /* expected is 0 for a banner and for a frame head still coming in, so it must be nonzero
           before it is compared with fill. */
        if (complete || (parser->expected && parser->fill == parser->expected)) {
            take_unit(parser, out);
            break;
        }
    }
    return i;
}

/* ---- Payload decoders ---------------------------------------------------------------------- */

/* Decimal digits at *p, at most four (the protocol numbers are small). */
static bool read_number(const uint8_t *line, size_t n, size_t *p, int *value)
{
    size_t start = *p;
    int v = 0;
    while (*p < n && *p - start < 4 && line[*p] >= '0' && line[*p] <= '9')
        v = v * 10 + (line[(*p)++] - '0');
    *value = v;
    /* Fails when there was no digit or a fifth one follows: "12345" stops after 1234 and is
       refused at the 5. *value is written even then, so callers must test the result first. */
    return *p > start && !(*p < n && line[*p] >= '0' && line[*p] <= '9');
}

/* Fills a local banner and copies it out at the end, so a refused line leaves *out as it was. */
bool kalvo_decode_banner(const uint8_t *line, size_t n, kalvo_banner *out)
{
    size_t p = sizeof banner_prefix;
    size_t i;
    kalvo_banner b;
    if (n < sizeof banner_prefix)
        return false;
    for (i = 0; i < sizeof banner_prefix; ++i)
        if (line[i] != banner_prefix[i])
            return false;
    if (!read_number(line, n, &p, &b.major) || p >= n || line[p++] != ' ')
        return false;
    /* Exactly three bytes must remain: the flow letter, '\r' and '\n'. In "\r\nKALVO1 2F\r\n" p is
       10 after the 2, and 10 + 3 is the line's 13 bytes. */
    if (!read_number(line, n, &p, &b.minor) || p + 3 != n)
        return false;
    b.flow = (char)line[p];
    if ((b.flow != 'F' && b.flow != 'N') || line[p + 1] != '\r' || line[p + 2] != '\n')
        return false;
    *out = b;
    return true;
}

/* Entries are stored as they are checked, so after a refusal tracks may be partly overwritten;
   *count is set on success alone. */
bool kalvo_decode_track_list(const uint8_t *payload, size_t n, kalvo_track *tracks,
                             size_t capacity, size_t *count)
{
    size_t k;
    /* The order matters: payload[0] may be read once n is known to be at least 1. The payload must
       then be exactly as long as its own count says. */
    if (n < 1 || n != 1 + KALVO_TRACK_ENTRY_BYTES * (size_t)payload[0] || payload[0] == 0 ||
        payload[0] > KALVO_MAX_TRACKS || payload[0] > capacity)
        return false;
    for (k = 0; k < payload[0]; ++k) {
        const uint8_t *entry = payload + 1 + KALVO_TRACK_ENTRY_BYTES * k;
        const int32_t start = (int32_t)kalvo_load_le32(entry + 1);
        const int32_t end = (int32_t)kalvo_load_le32(entry + 5);
        /* A lost or damaged byte shifts the fields: what no server sends is out of step. */
        if (entry[0] > 1 || end < start)
            return false;
        tracks[k].data = entry[0] != 0;
        tracks[k].start = start;
        tracks[k].end = end;
    }
    *count = payload[0];
    return true;
}

/* Unlike the inbound decoders, those for server replies want the exact length, so a longer payload
   is refused too. */
bool kalvo_decode_file_request(const uint8_t *payload, size_t n, kalvo_range *out)
{
    if (n != 8)
        return false;
    out->offset = kalvo_load_le32(payload);
    out->length = kalvo_load_le32(payload + 4);
    return true;
}

bool kalvo_decode_open_error(const uint8_t *payload, size_t n, uint8_t *code)
{
    if (n != 1)
        return false;
    *code = payload[0];
    return true;
}

bool kalvo_decode_flush_ack(const uint8_t *payload, size_t n, uint8_t *tag)
{
    if (n != 1)
        return false;
    *tag = payload[0];
    return true;
}

/* Where each field lives in the struct, in line order: one loop encodes and decodes them all. */
#define BYTE_AT(name) offsetof(kalvo_stats, name),
#define WORD_AT(name) offsetof(kalvo_stats, name),
/* Offsets are kept in single bytes, so the listed fields must start within the first 256 bytes of
   kalvo_stats. */
static const uint8_t stats_byte_at[] = {KALVO_STATS_BYTE_FIELDS(BYTE_AT)};
static const uint8_t stats_word_at[] = {KALVO_STATS_WORD_FIELDS(WORD_AT)};
#undef BYTE_AT
#undef WORD_AT
/* Each table element is one byte, so sizeof is also the number of fields. */
#define STATS_BYTE_COUNT sizeof stats_byte_at
#define STATS_WORD_COUNT sizeof stats_word_at

bool kalvo_decode_stats(const uint8_t *p, size_t n, kalvo_stats *s)
{
    uint8_t *const base = (uint8_t *)s;
    size_t k;
    if (n != KALVO_STATS_BYTES)
        return false;
    for (k = 0; k < STATS_BYTE_COUNT; ++k)
        base[stats_byte_at[k]] = p[k];
    /* On the wire the single bytes come first and the words follow without padding: word 3 sits at
       STATS_BYTE_COUNT + 6. Loading by kalvo_load_le16 keeps the result independent of the host's
       byte order. */
    for (k = 0; k < STATS_WORD_COUNT; ++k)
        *(uint16_t *)(void *)(base + stats_word_at[k]) =
            kalvo_load_le16(p + STATS_BYTE_COUNT + 2 * k);
    return true;
}

/* ---- The server's output stream, encoded --------------------------------------------------- */

/* The payload is already at out + KALVO_REPLY_HEAD: adds the head in front of it. */
static size_t close_reply(uint8_t type, size_t n, uint8_t *out)
{
    out[0] = type;
    kalvo_store_le16(out + 1, (uint16_t)n);
    return KALVO_REPLY_HEAD + n;
}

static bool reply_fits(size_t n, size_t capacity)
{
    /* As in frame_fits, the bound on n comes before the addition. */
    return n <= KALVO_MAX_SEND_PAYLOAD && capacity >= KALVO_REPLY_HEAD + n;
}

size_t kalvo_encode_reply_frame(uint8_t type, const uint8_t *payload, size_t n, uint8_t *out,
                                size_t capacity)
{
    if (!reply_fits(n, capacity))
        return 0;
    copy_bytes(out + KALVO_REPLY_HEAD, payload, n);
    return close_reply(type, n, out);
}

/* The numbers as text at compile time: a Cortex-M0 has no divide instruction to print them. */
#define DECIMAL_(n) #n
/* The second level makes the preprocessor expand the argument before # turns it into text; with
   one level the banner would contain the macro's name instead of its number. */
#define DECIMAL(n) DECIMAL_(n)
static const char banner_head[] =
    "\r\nKALVO" DECIMAL(KALVO_BANNER_MAJOR) " " DECIMAL(KALVO_BANNER_MINOR);

size_t kalvo_encode_banner(char flow, uint8_t *out, size_t capacity)
{
    /* Leaves out the string's terminating NUL, which is not sent. */
    const size_t head = sizeof banner_head - 1;
    size_t i;
    if (capacity < head + 3)
        return 0;
    for (i = 0; i < head; ++i)
        out[i] = (uint8_t)banner_head[i];
    out[head] = (uint8_t)flow;
    out[head + 1] = '\r';
    out[head + 2] = '\n';
    return head + 3;
}

size_t kalvo_encode_track_list(const kalvo_track *tracks, size_t count, uint8_t *out,
                               size_t capacity)
{
    const size_t n = 1 + KALVO_TRACK_ENTRY_BYTES * count;
    size_t k;
    /* n was computed from an unchecked count, but the count is bounded here before n is used. */
    if (count > KALVO_MAX_TRACKS || !reply_fits(n, capacity))
        return 0;
    out[KALVO_REPLY_HEAD] = (uint8_t)count;
    for (k = 0; k < count; ++k) {
        uint8_t *entry = out + KALVO_REPLY_HEAD + 1 + KALVO_TRACK_ENTRY_BYTES * k;
        entry[0] = tracks[k].data ? 1 : 0;
        kalvo_store_le32(entry + 1, (uint32_t)tracks[k].start);
        kalvo_store_le32(entry + 5, (uint32_t)tracks[k].end);
    }
    return close_reply(KALVO_MSG_TRACK_LIST, n, out);
}

size_t kalvo_encode_file_request(kalvo_range range, uint8_t *out, size_t capacity)
{
    uint8_t payload[8];
    kalvo_store_le32(payload, range.offset);
    kalvo_store_le32(payload + 4, range.length);
    return kalvo_encode_reply_frame(KALVO_MSG_FILE_REQUEST, payload, sizeof payload, out, capacity);
}

size_t kalvo_encode_open_error(uint8_t code, uint8_t *out, size_t capacity)
{
    return kalvo_encode_reply_frame(KALVO_MSG_OPEN_ERROR, &code, 1, out, capacity);
}

size_t kalvo_encode_flush_ack(uint8_t tag, uint8_t *out, size_t capacity)
{
    return kalvo_encode_reply_frame(KALVO_MSG_FLUSH_ACK, &tag, 1, out, capacity);
}

size_t kalvo_encode_stats_reply(const kalvo_stats *s, uint8_t *out, size_t capacity)
{
    const uint8_t *const base = (const uint8_t *)s;
    uint8_t *const p = out + KALVO_REPLY_HEAD;
    size_t k;
    /* Tested before the loops, which write the fields straight into the reply and not through a
       separate payload. */
    if (!reply_fits(KALVO_STATS_BYTES, capacity))
        return 0;
    for (k = 0; k < STATS_BYTE_COUNT; ++k)
        p[k] = base[stats_byte_at[k]];
    for (k = 0; k < STATS_WORD_COUNT; ++k)
        kalvo_store_le16(p + STATS_BYTE_COUNT + 2 * k,
                         *(const uint16_t *)(const void *)(base + stats_word_at[k]));
    return close_reply(KALVO_MSG_STATS_REPLY, KALVO_STATS_BYTES, out);
}

uint8_t kalvo_sector_status(bool data)
{
    return data ? KALVO_SECTOR_DATA : KALVO_SECTOR_AUDIO;
}

/* First step of a checked reply built in place: the head goes here, the caller puts the sector's
   bytes behind it, and kalvo_seal_checked_reply adds the CRC last. No capacity is passed, so reply
   must have room for KALVO_CHECKED_REPLY_BYTES. */
void kalvo_encode_checked_head(bool data, uint8_t tag, int32_t sector, uint8_t *reply)
{
    reply[0] = data ? KALVO_CHECKED_DATA : KALVO_CHECKED_AUDIO;
    reply[1] = tag;
    kalvo_store_le32(reply + 2, (uint32_t)sector);
}

/* crc must be kalvo_crc32, started from 0, over the bytes before it, status byte included; the
   decoder checks exactly that range. */
void kalvo_seal_checked_reply(uint8_t *reply, uint32_t crc)
{
    kalvo_store_le32(reply + KALVO_CHECKED_HEAD_BYTES + KALVO_SECTOR_BYTES, crc);
}

/* ---- Checked reads ------------------------------------------------------------------------- */

/* Four bits at a time: a 64-byte table, small enough for any host. */
static const uint32_t crc_nibble[16] = {
    0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u,
    0x4DB26158u, 0x5005713Cu, 0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu,
    0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu};

/* Can be run in pieces: start with crc 0 and pass each result to the next call, as the inversion
   on entry undoes the one on exit. For n = 0 it returns crc unchanged. This is the common
   reflected CRC-32, so "123456789" gives 0xCBF43926. */
uint32_t kalvo_crc32(uint32_t crc, const uint8_t *bytes, size_t n)
{
    size_t i;
    crc = ~crc;
    for (i = 0; i < n; ++i) {
        crc ^= bytes[i];
        /* The low four bits go first and the high four in the next step, as the reflected bit
           order requires. */
        crc = (crc >> 4) ^ crc_nibble[crc & 15u];
        crc = (crc >> 4) ^ crc_nibble[crc & 15u];
    }
    return ~crc;
}

bool kalvo_decode_checked_reply(const kalvo_unit *unit, kalvo_checked_reply *out)
{
    const uint8_t status = unit->type;
    const size_t covered = KALVO_CHECKED_HEAD_BYTES - 1 + KALVO_SECTOR_BYTES; /* after the status byte */
    uint32_t crc;
    if (unit->kind != KALVO_UNIT_CHECKED || unit->length != KALVO_CHECKED_REPLY_BYTES - 1 ||
        !is_checked_status(status))
        return false;
    /* The parser moved the status byte out of the payload into unit->type, so it is summed on its
       own first and the payload continues from there. */
    crc = kalvo_crc32(kalvo_crc32(0, &status, 1), unit->payload, covered);
    if (crc != kalvo_load_le32(unit->payload + covered))
        return false;
    out->data = status == KALVO_CHECKED_DATA;
    out->tag = unit->payload[0];
    out->sector = (int32_t)kalvo_load_le32(unit->payload + 1);
    /* Points into the unit's payload, hence into the parser's buffer: use or copy it before the
       next feed. */
    out->sector_bytes = unit->payload + KALVO_CHECKED_HEAD_BYTES - 1;
    return true;
}

/* The tracker holds two rings of KALVO_TRACK_MAX requests, each with the index of its oldest entry
   and a count. A request enters the flight ring when sent and leaves it by a matching reply or by
   moving to the lost ring. */
void kalvo_tracker_init(kalvo_tracker *tracker, uint8_t first_tag)
{
    tracker->flight_head = tracker->flight_count = 0;
    tracker->lost_head = tracker->lost_count = 0;
    tracker->next_tag = first_tag;
}

size_t kalvo_tracker_in_flight(const kalvo_tracker *tracker)
{
    return tracker->flight_count;
}

/* i counts from the oldest request, so 0 is the oldest and flight_count is the free slot behind
   the newest. */
static kalvo_request *flight_at(kalvo_tracker *tracker, size_t i)
{
    return &tracker->flight[(tracker->flight_head + i) % KALVO_TRACK_MAX];
}

size_t kalvo_tracker_send(kalvo_tracker *tracker, int32_t sector, uint32_t cookie, uint8_t *out,
                          size_t capacity)
{
    kalvo_request *slot;
    size_t size;
    /* Requests in flight and lost are bounded together, so lose_oldest finds room even if
       everything in flight is lost. Lost requests not yet collected therefore reduce what can be
       sent. */
    if (tracker->flight_count + tracker->lost_count >= KALVO_TRACK_MAX)
        return 0;
    /* Encoded before anything is recorded: if the frame does not fit, the tracker and its next tag
       are unchanged. */
    size = kalvo_encode_checked_read(sector, tracker->next_tag, out, capacity);
    if (size == 0)
        return 0;
    slot = flight_at(tracker, tracker->flight_count++);
    slot->sector = sector;
    slot->cookie = cookie;
    slot->tag = tracker->next_tag++;
    return size;
}

/* The oldest request in flight moves to the lost list. */
static void lose_oldest(kalvo_tracker *tracker)
{
    tracker->lost[(tracker->lost_head + tracker->lost_count++) % KALVO_TRACK_MAX] =
        *flight_at(tracker, 0);
    tracker->flight_head = (uint8_t)((tracker->flight_head + 1) % KALVO_TRACK_MAX);
    --tracker->flight_count;
}

/* Relies on replies arriving in the order of the requests: when one matches, those sent before it
   are taken as lost. With tags 5, 6 and 7 in flight, a reply to 7 moves 5 and 6 to the lost ring
   and returns 7. DAMAGED and STRAY change nothing in the tracker. */
kalvo_track_verdict kalvo_tracker_reply(kalvo_tracker *tracker, const kalvo_unit *unit,
                                        kalvo_checked_reply *reply, kalvo_request *request)
{
    size_t i;
    if (!kalvo_decode_checked_reply(unit, reply))
        return KALVO_TRACK_DAMAGED;
    for (i = 0; i < tracker->flight_count; ++i) {
        const kalvo_request *r = flight_at(tracker, i);
        /* Both must agree; a reply with a known tag but another sector does not match. */
        if (r->tag == reply->tag && r->sector == reply->sector)
            break;
    }
    if (i == tracker->flight_count)
        return KALVO_TRACK_STRAY;
    /* Runs i times, after which the matching request is the oldest one and sits at index 0. */
    while (i-- > 0)
        lose_oldest(tracker);
    *request = *flight_at(tracker, 0);
    tracker->flight_head = (uint8_t)((tracker->flight_head + 1) % KALVO_TRACK_MAX);
    --tracker->flight_count;
    return KALVO_TRACK_MATCHED;
}

/* Hands out lost requests oldest first, one per call, until it returns false. Each one taken frees
   a place for kalvo_tracker_send. */
bool kalvo_tracker_lost(kalvo_tracker *tracker, kalvo_request *out)
{
    if (tracker->lost_count == 0)
        return false;
    *out = tracker->lost[tracker->lost_head];
    tracker->lost_head = (uint8_t)((tracker->lost_head + 1) % KALVO_TRACK_MAX);
    --tracker->lost_count;
    return true;
}

/* Gives up on the replies still due; the requests keep their order and come out of
   kalvo_tracker_lost behind those already there. */
void kalvo_tracker_abandon(kalvo_tracker *tracker)
{
    while (tracker->flight_count > 0)
        lose_oldest(tracker);
}

/* ---- Answering a file request -------------------------------------------------------------- */

void kalvo_answer_begin(kalvo_answer *answer, kalvo_range request, uint64_t file_size)
{
    /* Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 ends at 0x100000010, where 32 bits
       would wrap to 0x10. */
    const uint64_t end = (uint64_t)request.offset + request.length;
    answer->next = request.offset;
    answer->end = end < file_size ? end : file_size;
}

bool kalvo_answer_done(const kalvo_answer *answer)
{
    /* Not a test for equality, since a request that starts beyond the end of the file has next
       above end from the beginning. */
    return answer->next >= answer->end;
}

static kalvo_range next_piece(const kalvo_answer *answer)
{
    /* Callers must have ruled out kalvo_answer_done, or this subtraction could wrap. */
    const uint64_t left = answer->end - answer->next;
    kalvo_range piece;
    piece.offset = (uint32_t)answer->next;
    piece.length = (uint32_t)(left < KALVO_FILE_DATA_MAX ? left : KALVO_FILE_DATA_MAX);
    return piece;
}

/* For callers that fetch and frame the data themselves. The piece counts as answered as soon as it
   is handed out, unlike in kalvo_answer_next. */
bool kalvo_answer_piece(kalvo_answer *answer, kalvo_range *piece)
{
    if (kalvo_answer_done(answer))
        return false;
    *piece = next_piece(answer);
    answer->next += piece->length;
    return true;
}

/* Returns 0 when the answer is done, but also when the buffer is too small or the read fails;
   kalvo_answer_done tells these apart. */
size_t kalvo_answer_next(kalvo_answer *answer, kalvo_read_fn read, void *context, uint8_t *out,
                         size_t capacity)
{
    kalvo_range piece;
    size_t payload;
    if (kalvo_answer_done(answer))
        return 0;
    piece = next_piece(answer);
    payload = FILE_OFFSET_BYTES + piece.length;
    if (!frame_fits(payload, capacity))
        return 0;
    /* The data is read straight to its place in the frame. next moves on after the read has
       succeeded, so a later call after a failure tries the same piece again. */
    if (!read(context, piece.offset, out + FRAME_HEAD + FILE_OFFSET_BYTES, piece.length))
        return 0;
    kalvo_store_le32(out + FRAME_HEAD, piece.offset);
    answer->next += piece.length;
    return close_frame(KALVO_MSG_FILE_DATA, payload, out);
}
