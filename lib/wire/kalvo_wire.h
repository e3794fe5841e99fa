/* kalvo_wire.h — the byte formats of the serial link, both directions, in C99.
 *
 * The one definition of the wire: the server, the host library, the conformance checker and
 * the C hosts all build and read their bytes here, so a constant or a statistics field is
 * changed in this file alone. Small enough for a microcontroller: no allocation, no OS calls,
 * no globals, no libc beyond the freestanding headers. A host encodes inbound frames (sync,
 * type, LE16 length, payload, LE16 checksum) and parses the server's outbound stream (banner
 * line, frames without sync or checksum, unframed sector replies) from bytes split in any way;
 * the server encodes that stream. Every buffer is the caller's; every multi-byte integer on the
 * line is little-endian. */
#ifndef KALVO_WIRE_H
#define KALVO_WIRE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KALVO_SYNC 0x5A
#define KALVO_MAX_PAYLOAD 1025      /* inbound (host to server) payload limit */
#define KALVO_MAX_SEND_PAYLOAD 1024 /* outbound (server to host) payload limit */
#define KALVO_FILE_DATA_MAX 1021    /* image bytes per file-data frame */
#define KALVO_FRAME_OVERHEAD 6      /* sync, type, length, checksum */
#define KALVO_FRAME_MAX (KALVO_MAX_PAYLOAD + KALVO_FRAME_OVERHEAD)
#define KALVO_REPLY_HEAD 3          /* an outbound frame's type and LE16 length */
#define KALVO_REPLY_FRAME_MAX (KALVO_REPLY_HEAD + KALVO_MAX_SEND_PAYLOAD)
#define KALVO_SECTOR_BYTES 2352
#define KALVO_SECTOR_REPLY_BYTES 2353
#define KALVO_BANNER_MAX 32
#define KALVO_BANNER_MAJOR 15 /* the protocol; a host stops at any other */
#define KALVO_BANNER_MINOR 3  /* what this server adds within it */
#define KALVO_MAX_TRACKS 99   /* a CD's */
#define KALVO_TRACK_ENTRY_BYTES 9 /* data flag, start (s32), end (s32) */
#define KALVO_TRACK_LIST_MAX_BYTES (1 + KALVO_TRACK_ENTRY_BYTES * KALVO_MAX_TRACKS)
/* The answer to a checked read: status, tag, sector (s32), the raw sector, then the CRC-32 (the
 * zlib one) of everything before it. */
#define KALVO_CHECKED_HEAD_BYTES 6
#define KALVO_CHECKED_REPLY_BYTES (KALVO_CHECKED_HEAD_BYTES + KALVO_SECTOR_BYTES + 4)
/* The parser's buffer must hold the largest unit: a checked sector reply. */
#define KALVO_PARSER_BUFFER KALVO_CHECKED_REPLY_BYTES

/* Inbound types. */
#define KALVO_MSG_OPEN 'O'
#define KALVO_MSG_READ_SECTOR 'S'
#define KALVO_MSG_FLUSH 'X'
#define KALVO_MSG_FILE_DATA 'F'
#define KALVO_MSG_STATS 'P'
#define KALVO_MSG_QUIT 'Q'
#define KALVO_MSG_CHECKED_READ 'C'
/* Outbound types and sector statuses. */
#define KALVO_MSG_FILE_REQUEST 'R'
#define KALVO_MSG_TRACK_LIST 'T'
#define KALVO_MSG_OPEN_ERROR 'E'
#define KALVO_MSG_FLUSH_ACK 'x'
#define KALVO_MSG_STATS_REPLY 'p'
#define KALVO_SECTOR_DATA 0xD1
#define KALVO_SECTOR_AUDIO 0xA1
#define KALVO_CHECKED_DATA 0xD3
#define KALVO_CHECKED_AUDIO 0xA3

/* Open-error codes; the CHD reader's error e goes as KALVO_OPEN_ERROR_CHD_BASE + e. */
#define KALVO_OPEN_ERROR_NOT_CD 2
#define KALVO_OPEN_ERROR_NO_TRACKS 3
#define KALVO_OPEN_ERROR_CHD_BASE 10

/* The statistics reply, field by field in line order: the bytes, then the LE16 words (offsets
 * in the comments). A field is added by adding its row; the struct, the size, the encoder and
 * the decoder follow from these two lists. */
#define KALVO_STATS_BYTE_FIELDS(X)                                                               \
    X(version)   /* 0: KALVO_BANNER_MAJOR */                                                     \
    X(pins_set)  /* 1 */                                                                         \
    X(hw_status) /* 2: pin set-up status */                                                      \
    X(uart_kind) /* 3 */                                                                         \
    X(hw_errno)  /* 4 */
#define KALVO_STATS_WORD_FIELDS(X)                                                               \
    X(decode_avg_100us)  /* 5 */                                                                 \
    X(decode_max_ms)     /* 7 */                                                                 \
    X(wait_max_ms)       /* 9 */                                                                 \
    X(cpu_busy_percent)  /* 11 */                                                                \
    X(input_lost)        /* 13: driver overruns plus commands dropped */                         \
    X(rx_kib_s)          /* 15 */                                                                \
    X(tx_kib_s)          /* 17 */                                                                \
    X(file_kib_s)        /* 19 */                                                                \
    X(resend_count)      /* 21 */                                                                \
    X(sectors_per_s)     /* 23 */                                                                \
    X(decodes_per_s)     /* 25 */                                                                \
    X(chunk_cache_mib)   /* 27 */                                                                \
    X(chunk_hit_percent) /* 29 */
/* input_lost when the driver's counts cannot be read and no command was dropped. */
#define KALVO_INPUT_LOST_UNKNOWN 0xFFFF
/* uart_kind: 0 for a line that is no board's UART. */
#define KALVO_UART_MINI 1  /* ttyS */
#define KALVO_UART_PL011 2 /* ttyAMA */
/* hw_status, the outcome of the flow-control pin set-up. 3, 4 and 15 were added to the
 * outcomes: a host that knows only the others reads 3 and 4 as "pins set" (pins_set). */
#define KALVO_HW_MINI_UART_FLOW 1
#define KALVO_HW_PL011_FLOW 2
#define KALVO_HW_PL011_FLOW_MEM 3 /* through /dev/mem, the kernel having no /dev/gpiomem */
#define KALVO_HW_PL011_FLOW_DEVICE_TREE 4 /* already set by the booted device tree (an overlay) */
#define KALVO_HW_MEM_OPEN_FAILED 10
#define KALVO_HW_MEM_MAP_FAILED 11
#define KALVO_HW_UART_UNKNOWN 12 /* no board's UART: pins left alone */
#define KALVO_HW_GPIOMEM_OPEN_FAILED 13
#define KALVO_HW_GPIOMEM_MAP_FAILED 14
/* Mini UART: RTS1 set by the device tree, but /dev/mem failed (its errno in hw_errno), so the
 * receive auto flow control in the AUX register is off. */
#define KALVO_HW_MINI_UART_PINS_NO_AUX 15

#define KALVO_STATS_ONE_(name) +1
#define KALVO_STATS_BYTES                                                                        \
    (0 KALVO_STATS_BYTE_FIELDS(KALVO_STATS_ONE_) + 2 * (0 KALVO_STATS_WORD_FIELDS(KALVO_STATS_ONE_)))
#define KALVO_STATS_BYTE_MEMBER_(name) uint8_t name;
#define KALVO_STATS_WORD_MEMBER_(name) uint16_t name;
typedef struct {
    KALVO_STATS_BYTE_FIELDS(KALVO_STATS_BYTE_MEMBER_)
    KALVO_STATS_WORD_FIELDS(KALVO_STATS_WORD_MEMBER_)
} kalvo_stats;
#undef KALVO_STATS_BYTE_MEMBER_
#undef KALVO_STATS_WORD_MEMBER_

/* ---- Integers on the line ------------------------------------------------------------------ */

static inline uint16_t kalvo_load_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static inline uint32_t kalvo_load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void kalvo_store_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline void kalvo_store_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* ---- Inbound frames ------------------------------------------------------------------------ */

/* Sum of the bytes modulo 65536. */
uint16_t kalvo_checksum(const uint8_t *bytes, size_t n);

/* Each encoder writes one whole frame into out and returns its size, or 0 when the payload
 * exceeds KALVO_MAX_PAYLOAD or the frame does not fit in capacity bytes. */
size_t kalvo_encode_frame(uint8_t type, const uint8_t *payload, size_t n, uint8_t *out,
                          size_t capacity);
size_t kalvo_encode_open(uint32_t file_size, uint8_t *out, size_t capacity);
size_t kalvo_encode_read_sector(int32_t sector, bool gap_fill, uint8_t *out, size_t capacity);
/* A checked read: its reply names the tag and the sector and carries a CRC-32 (kalvo_tracker
 * below keeps the tags). */
size_t kalvo_encode_checked_read(int32_t sector, uint8_t tag, uint8_t *out, size_t capacity);
size_t kalvo_encode_flush(uint8_t tag, uint8_t *out, size_t capacity);
size_t kalvo_encode_stats(uint8_t *out, size_t capacity);
size_t kalvo_encode_quit(uint8_t *out, size_t capacity);
size_t kalvo_encode_file_data(uint32_t offset, const uint8_t *data, size_t n, uint8_t *out,
                              size_t capacity);

typedef enum {
    KALVO_FRAME_OK = 0,
    KALVO_FRAME_INCOMPLETE, /* more bytes needed */
    KALVO_FRAME_BAD_SYNC,
    KALVO_FRAME_TOO_LONG, /* length field above KALVO_MAX_PAYLOAD */
    KALVO_FRAME_BAD_CHECKSUM
} kalvo_frame_status;

typedef struct {
    uint8_t type;
    const uint8_t *payload; /* points into the decoded bytes */
    size_t length;
    size_t size; /* of the whole frame */
} kalvo_frame;

/* Decodes the inbound frame at the start of bytes (what a server, or a test, reads). */
kalvo_frame_status kalvo_decode_frame(const uint8_t *bytes, size_t n, kalvo_frame *out);

/* Inbound payloads, as the server reads them: each is false for a payload too short for its
 * type (the server ignores such a frame); bytes past what a type needs are ignored. */
/* The fewest payload bytes a frame of type needs (0 for types that carry none, or unknown). */
size_t kalvo_inbound_least_payload(uint8_t type);
bool kalvo_decode_open(const uint8_t *payload, size_t n, uint32_t *file_size);
typedef struct {
    int32_t sector;
    bool gap_fill; /* the fifth byte, when there is one, is not 0 */
} kalvo_read_request;
bool kalvo_decode_read_sector(const uint8_t *payload, size_t n, kalvo_read_request *out);
typedef struct {
    int32_t sector;
    uint8_t tag;
} kalvo_checked_request;
bool kalvo_decode_checked_read(const uint8_t *payload, size_t n, kalvo_checked_request *out);
/* A flush's tag; a flush without one is tag 0. */
uint8_t kalvo_decode_flush(const uint8_t *payload, size_t n);
typedef struct {
    uint32_t offset;
    const uint8_t *data; /* points into the payload */
    size_t length;
} kalvo_file_data;
bool kalvo_decode_file_data(const uint8_t *payload, size_t n, kalvo_file_data *out);

/* ---- The server's output stream ------------------------------------------------------------ */

typedef enum {
    KALVO_UNIT_NONE = 0,
    KALVO_UNIT_BANNER,
    KALVO_UNIT_FRAME,
    KALVO_UNIT_SECTOR,
    KALVO_UNIT_CHECKED /* the answer to a checked read; kalvo_decode_checked_reply checks it */
} kalvo_unit_kind;

typedef struct {
    kalvo_unit_kind kind;
    uint8_t type;           /* frame letter, sector status byte, 0 for the banner */
    const uint8_t *payload; /* frame payload, the 2,352 sector bytes, everything of a checked
                             * reply after its status byte, or the whole banner line; in the
                             * parser's buffer, valid until the next feed */
    size_t length;
} kalvo_unit;

typedef enum {
    KALVO_PARSE_OK = 0,
    KALVO_PARSE_BAD_START,  /* a byte that starts no unit */
    KALVO_PARSE_BAD_BANNER, /* not "\r\nKALVO...", or longer than KALVO_BANNER_MAX */
    KALVO_PARSE_TOO_LONG,   /* a frame longer than KALVO_MAX_SEND_PAYLOAD */
    KALVO_PARSE_NO_BUFFER   /* the buffer is smaller than KALVO_PARSER_BUFFER */
} kalvo_parse_error;

/* State lasts across feeds. The caller owns it and its buffer. */
typedef struct {
    uint8_t *buffer;
    size_t capacity;
    size_t fill;     /* bytes of the unit in progress */
    size_t expected; /* its whole size once known, else 0 */
    kalvo_parse_error error; /* sticky until kalvo_parser_reset */
} kalvo_parser;

void kalvo_parser_init(kalvo_parser *parser, uint8_t *buffer, size_t capacity);
/* Forgets the unit in progress and any error (after a server restart, say). */
void kalvo_parser_reset(kalvo_parser *parser);

/* Takes bytes until a unit completes (out->kind is then not KALVO_UNIT_NONE) or the bytes run
 * out, and returns how many it took; call again with the rest. At a byte that cannot start or
 * continue a unit it stops before that byte and sets parser->error; every later feed takes
 * nothing until a reset. */
size_t kalvo_parser_feed(kalvo_parser *parser, const uint8_t *bytes, size_t n, kalvo_unit *out);

/* ---- Payload decoders: each is false for a payload of the wrong shape ---------------------- */

typedef struct {
    int major;
    int minor;
    char flow; /* 'F' or 'N' */
} kalvo_banner;
/* The whole line "\r\nKALVO<major> <minor><flow>\r\n". */
bool kalvo_decode_banner(const uint8_t *line, size_t n, kalvo_banner *out);

typedef struct {
    bool data; /* false for audio */
    int32_t start;
    int32_t end;
} kalvo_track;
/* Fills at most capacity tracks; false when the list holds more, or when it is one the server
 * never sends and a host must take for bytes out of step: a length other than 1 + 9n, a count of
 * 0 or above KALVO_MAX_TRACKS, a data flag neither 0 nor 1, a track whose end lies before its
 * start. */
bool kalvo_decode_track_list(const uint8_t *payload, size_t n, kalvo_track *tracks,
                             size_t capacity, size_t *count);

typedef struct {
    uint32_t offset;
    uint32_t length;
} kalvo_range;
bool kalvo_decode_file_request(const uint8_t *payload, size_t n, kalvo_range *out);
bool kalvo_decode_open_error(const uint8_t *payload, size_t n, uint8_t *code);
bool kalvo_decode_flush_ack(const uint8_t *payload, size_t n, uint8_t *tag);

bool kalvo_decode_stats(const uint8_t *payload, size_t n, kalvo_stats *out);

/* ---- The server's output stream, encoded (the server's side) ------------------------------ */

/* Each writes one whole unit into out and returns its size, or 0 when it does not fit in
 * capacity bytes or its payload passes KALVO_MAX_SEND_PAYLOAD. */
size_t kalvo_encode_reply_frame(uint8_t type, const uint8_t *payload, size_t n, uint8_t *out,
                                size_t capacity);
/* "\r\nKALVO<major> <minor><flow>\r\n", flow 'F' (hardware flow control) or 'N'. */
size_t kalvo_encode_banner(char flow, uint8_t *out, size_t capacity);
/* 0 also for more than KALVO_MAX_TRACKS tracks. */
size_t kalvo_encode_track_list(const kalvo_track *tracks, size_t count, uint8_t *out,
                               size_t capacity);
size_t kalvo_encode_file_request(kalvo_range range, uint8_t *out, size_t capacity);
size_t kalvo_encode_open_error(uint8_t code, uint8_t *out, size_t capacity);
size_t kalvo_encode_flush_ack(uint8_t tag, uint8_t *out, size_t capacity);
size_t kalvo_encode_stats_reply(const kalvo_stats *stats, uint8_t *out, size_t capacity);

/* Sector replies. A bare one is its status byte and the raw sector; a checked one puts the raw
 * sector at KALVO_CHECKED_HEAD_BYTES, so a server can assemble the sector in place first and
 * frame it around it. */
uint8_t kalvo_sector_status(bool data);
/* The head of a checked reply into reply[0..KALVO_CHECKED_HEAD_BYTES). */
void kalvo_encode_checked_head(bool data, uint8_t tag, int32_t sector, uint8_t *reply);
/* Stores crc, the CRC-32 of the reply's head and sector (the caller's: kalvo_crc32, or a
 * faster one with the same result), behind them. */
void kalvo_seal_checked_reply(uint8_t *reply, uint32_t crc);

/* ---- Checked reads: every reply proven to answer its request ------------------------------ */

/* The CRC-32 of zlib (reflected 0xEDB88320), continued from crc (0 to start). */
uint32_t kalvo_crc32(uint32_t crc, const uint8_t *bytes, size_t n);

typedef struct {
    bool data; /* the sector belongs to a data track (0xD3), else audio (0xA3) */
    uint8_t tag;
    int32_t sector;
    const uint8_t *sector_bytes; /* the 2,352 raw bytes, in the parser's buffer */
} kalvo_checked_reply;
/* False unless unit is a checked reply whose CRC-32 holds. */
bool kalvo_decode_checked_reply(const kalvo_unit *unit, kalvo_checked_reply *out);

/* The requests a host has in flight, in the order sent, and those found lost. The server answers
 * in request order, so a reply that answers a later request proves every earlier one still
 * unanswered lost (dropped for its checksum on the way, say): no reply is ever matched by its
 * place alone. Feed it every checked reply; ask again for each request kalvo_tracker_lost gives. */
#define KALVO_TRACK_MAX 16 /* requests in flight and lost together; the server queues 7 */
typedef struct {
    int32_t sector;
    uint32_t cookie; /* the caller's, given back with the reply or the loss */
    uint8_t tag;
} kalvo_request;
typedef struct {
    kalvo_request flight[KALVO_TRACK_MAX]; /* oldest at flight_head */
    kalvo_request lost[KALVO_TRACK_MAX];
    uint8_t flight_head, flight_count, lost_head, lost_count;
    uint8_t next_tag;
} kalvo_tracker;

/* Starts with nothing in flight; first_tag lets a host go on from the tags of an earlier
 * tracker, so a late reply to one of those is never taken for a new request's. */
void kalvo_tracker_init(kalvo_tracker *tracker, uint8_t first_tag);
size_t kalvo_tracker_in_flight(const kalvo_tracker *tracker);
/* Encodes a checked read of sector and records it; 0 (nothing recorded) when the tracker holds
 * KALVO_TRACK_MAX requests in flight and lost, or capacity is short. */
size_t kalvo_tracker_send(kalvo_tracker *tracker, int32_t sector, uint32_t cookie, uint8_t *out,
                          size_t capacity);

typedef enum {
    KALVO_TRACK_MATCHED, /* it answers *request; its bytes are proven */
    KALVO_TRACK_DAMAGED, /* its CRC-32 fails: a byte lost, doubled or flipped; the stream may be
                          * out of step (wait for a quiet line, then kalvo_tracker_abandon) */
    KALVO_TRACK_STRAY    /* intact, but answers no request in flight (a late answer to one given up) */
} kalvo_track_verdict;
/* A checked reply unit (KALVO_UNIT_CHECKED). On MATCHED, reply and request describe it, and the
 * requests sent before it that had no answer have moved to the lost list. */
kalvo_track_verdict kalvo_tracker_reply(kalvo_tracker *tracker, const kalvo_unit *unit,
                                        kalvo_checked_reply *reply, kalvo_request *request);
/* Takes the oldest request found lost; false when there is none. */
bool kalvo_tracker_lost(kalvo_tracker *tracker, kalvo_request *out);
/* Every request in flight is lost: after a damaged reply, after the acknowledgement of a flush
 * sent behind them (everything they had to bring came before it), after a restart. */
void kalvo_tracker_abandon(kalvo_tracker *tracker);

/* ---- Answering a file request -------------------------------------------------------------- */

/* The server drops a chunk that carries more than it still misses, so the answer is cut exactly:
 * ascending pieces of at most KALVO_FILE_DATA_MAX bytes, clipped at the file's end. */
typedef struct {
    uint64_t next;
    uint64_t end;
} kalvo_answer;

void kalvo_answer_begin(kalvo_answer *answer, kalvo_range request, uint64_t file_size);
bool kalvo_answer_done(const kalvo_answer *answer);
/* The next piece, without reading; false when none is left. Advances. */
bool kalvo_answer_piece(kalvo_answer *answer, kalvo_range *piece);

/* Reads n image bytes at offset into out; true on success. */
typedef bool (*kalvo_read_fn)(void *context, uint32_t offset, uint8_t *out, size_t n);

/* Encodes the next file-data frame into out (KALVO_FRAME_MAX bytes suffice) and returns its
 * size; 0 when none is left, or when read fails or capacity is short (the answer then stays
 * where it was, so the piece can be tried again). */
size_t kalvo_answer_next(kalvo_answer *answer, kalvo_read_fn read, void *context, uint8_t *out,
                         size_t capacity);

#ifdef __cplusplus
}

/* The C++ spellings the server and the host library use: aliases, never values of their own. */
constexpr uint8_t MSG_OPEN = KALVO_MSG_OPEN;
constexpr uint8_t MSG_READ_SECTOR = KALVO_MSG_READ_SECTOR;
constexpr uint8_t MSG_FLUSH = KALVO_MSG_FLUSH;
constexpr uint8_t MSG_FILE_DATA = KALVO_MSG_FILE_DATA;
constexpr uint8_t MSG_STATS = KALVO_MSG_STATS;
constexpr uint8_t MSG_QUIT = KALVO_MSG_QUIT;
constexpr uint8_t MSG_CHECKED_READ = KALVO_MSG_CHECKED_READ;
constexpr uint8_t MSG_FILE_REQUEST = KALVO_MSG_FILE_REQUEST;
constexpr uint8_t MSG_TRACK_LIST = KALVO_MSG_TRACK_LIST;
constexpr uint8_t MSG_OPEN_ERROR = KALVO_MSG_OPEN_ERROR;
constexpr uint8_t MSG_FLUSH_ACK = KALVO_MSG_FLUSH_ACK;
constexpr uint8_t MSG_STATS_REPLY = KALVO_MSG_STATS_REPLY;
constexpr uint8_t SECTOR_STATUS_DATA = KALVO_SECTOR_DATA;
constexpr uint8_t SECTOR_STATUS_AUDIO = KALVO_SECTOR_AUDIO;
constexpr uint8_t CHECKED_STATUS_DATA = KALVO_CHECKED_DATA;
constexpr uint8_t CHECKED_STATUS_AUDIO = KALVO_CHECKED_AUDIO;
constexpr size_t RAW_SECTOR_BYTES = KALVO_SECTOR_BYTES;
constexpr size_t SECTOR_REPLY_BYTES = KALVO_SECTOR_REPLY_BYTES;
constexpr size_t CHECKED_HEAD_BYTES = KALVO_CHECKED_HEAD_BYTES;
constexpr size_t CHECKED_REPLY_BYTES = KALVO_CHECKED_REPLY_BYTES;
constexpr uint8_t FRAME_SYNC = KALVO_SYNC;
constexpr size_t MAX_PAYLOAD = KALVO_MAX_PAYLOAD;
constexpr size_t MAX_SEND_PAYLOAD = KALVO_MAX_SEND_PAYLOAD;
constexpr size_t FILE_DATA_MAX = KALVO_FILE_DATA_MAX;
constexpr size_t STATS_REPLY_BYTES = KALVO_STATS_BYTES;
constexpr int BANNER_MAJOR = KALVO_BANNER_MAJOR;
constexpr int BANNER_MINOR = KALVO_BANNER_MINOR;
constexpr uint8_t OPEN_ERR_NOT_CD = KALVO_OPEN_ERROR_NOT_CD;
constexpr uint8_t OPEN_ERR_NO_TRACKS = KALVO_OPEN_ERROR_NO_TRACKS;
constexpr uint8_t OPEN_ERR_CHD_BASE = KALVO_OPEN_ERROR_CHD_BASE;

inline uint16_t load_le16(const uint8_t *p) { return kalvo_load_le16(p); }
inline uint32_t load_le32(const uint8_t *p) { return kalvo_load_le32(p); }
inline void store_le32(uint8_t *p, uint32_t value) { kalvo_store_le32(p, value); }
inline uint16_t frame_checksum(const uint8_t *bytes, size_t n) { return kalvo_checksum(bytes, n); }
#endif

#endif
