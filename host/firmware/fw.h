/* fw.h — what the reference host needs from its board, and what the board gets from the host.
 *
 * The host logic (fw_host.c) and the block cache (fw_cache.c) know nothing of the chip: a port
 * to another microcontroller supplies these functions (the UART's receive and transmit rings,
 * a millisecond clock, the storage card) and calls fw_host_run. nrf51_microbit.c with semihost.c
 * is the port that runs under qemu-system-arm. */
#ifndef KALVO_FW_H
#define KALVO_FW_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define FW_BLOCK_BYTES 512u

/* ---- Supplied by the board ----------------------------------------------------------------- */

/* Starts the clock and the UART's interrupts. */
void board_init(void);
/* Ends the run with a result (under the emulator, its exit status). */
void board_leave(uint32_t code);

/* Milliseconds since start; wraps after 49 days, so compare differences only. */
uint32_t board_ms(void);
/* Takes up to n received bytes out of the receive ring; returns how many. */
size_t board_rx(uint8_t *out, size_t n);
/* Bytes the transmit ring can take now. */
size_t board_tx_room(void);
/* Queues n bytes for the line; the caller has checked the room, so it never blocks. */
void board_tx(const uint8_t *bytes, size_t n);
/* True once everything queued has left the UART. */
bool board_tx_drained(void);
/* Sleeps until an interrupt (a byte, a clock tick). */
void board_idle(void);
/* How often a full receive ring held the line (RTS off) until the host made room. */
uint32_t board_rx_holds(void);

/* The storage card: count whole 512-byte blocks from block first into out (one multi-block
 * read); bytes past the image's end read as zero. */
bool storage_read_blocks(uint32_t first, uint32_t count, uint8_t *out);
/* Keeps the reply to a sector request (its status byte and 2,352 bytes): here, in the output
 * file. */
bool storage_keep_sector(int32_t sector, uint8_t status, const uint8_t *data);
/* A line of text for whoever watches the board (the emulator's log). */
void board_log(const char *text);

/* ---- Supplied by the host ------------------------------------------------------------------ */

/* Called by the start-up code: reads the configuration, opens the card, runs the host, leaves. */
void firmware_main(void);

typedef struct {
    uint32_t image_size; /* bytes of the CHD on the card */
    unsigned window;     /* sector requests kept in flight, 1 to 7 */
    /* A planted fault for the tests: file-data frames carry this many image bytes (1,021 is
     * right; 1,022 makes every full frame one byte too long for the server). */
    unsigned answer_cut;
    int32_t last_sector; /* read [0, last_sector); 0: the whole disc */
} fw_config;

/* Runs the host to the end: 0 when every sector was read and kept, otherwise a fault code
 * (fw_host.c lists them). */
int fw_host_run(const fw_config *config);

/* ---- The read-ahead cache of 512-byte blocks ------------------------------------------------ */

#ifndef FW_CACHE_BLOCKS
#define FW_CACHE_BLOCKS 4u /* 2 KiB: any piece of an answer (at most 3 blocks) and the next */
#endif

typedef struct {
    uint32_t first;       /* block number of data[0] */
    uint32_t count;       /* blocks held */
    uint32_t reads;       /* storage calls made */
    uint32_t blocks_read; /* blocks they brought */
    uint32_t hits;        /* pieces served without a storage call */
    uint32_t expect_end;  /* the end of the request being answered */
    uint8_t data[FW_CACHE_BLOCKS * FW_BLOCK_BYTES];
} fw_cache;

void fw_cache_reset(fw_cache *cache);
/* Tells the cache how far the request being answered reaches, so that a miss reads ahead to
 * its end (as many blocks as the cache holds) in one storage call. */
void fw_cache_expect(fw_cache *cache, uint32_t end);
/* The image bytes [offset, offset + n): n at most (FW_CACHE_BLOCKS - 1) * 512 + 1. */
bool fw_cache_read(fw_cache *cache, uint32_t offset, uint8_t *out, size_t n);

#endif
