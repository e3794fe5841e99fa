/* semihost.c — the card, the output file, the log and the command line of a board under
 * qemu-system-arm, through semihosting calls (a breakpoint the emulator answers with a file
 * operation on the machine that runs it). A real board replaces this file with its card driver.
 *
 * The command line names the image and the output:
 *
 *     IMAGE OUTPUT [window=N] [cut=N] [sectors=N]
 */
#include "fw.h"

#include "kalvo_wire.h"

/* ---- Semihosting: the card, the output and the log ----------------------------------------- */

#define SYS_OPEN 0x01
#define SYS_WRITE0 0x04
#define SYS_WRITE 0x05
#define SYS_READ 0x06
#define SYS_SEEK 0x0A
#define SYS_FLEN 0x0C
#define SYS_GET_CMDLINE 0x15
#define SYS_EXIT_EXTENDED 0x20
#define ADP_STOPPED_APPLICATION_EXIT 0x20026
#define OPEN_RB 1
#define OPEN_WB 5

static int semihost(int operation, const void *argument)
{
    register int r0 __asm__("r0") = operation;
    register const void *r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static int image_fd = -1, output_fd = -1;
static uint32_t image_size;

static size_t text_length(const char *text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

static int open_file(const char *path, int mode)
{
    const uint32_t args[3] = {(uint32_t)path, (uint32_t)mode, (uint32_t)text_length(path)};
    return semihost(SYS_OPEN, args);
}

static bool seek(int fd, uint32_t at)
{
    const uint32_t args[2] = {(uint32_t)fd, at};
    return semihost(SYS_SEEK, args) == 0;
}

bool storage_read_blocks(uint32_t first, uint32_t count, uint8_t *out)
{
    uint32_t bytes = count * FW_BLOCK_BYTES, left, i;
    const uint32_t args[3] = {(uint32_t)image_fd, (uint32_t)out, bytes};
    if (!seek(image_fd, first * FW_BLOCK_BYTES))
        return false;
    left = (uint32_t)semihost(SYS_READ, args); /* the bytes it did not read: past the end */
    if (left > bytes)
        return false;
    for (i = bytes - left; i < bytes; ++i)
        out[i] = 0;
    return true;
}

static bool write_all(int fd, const uint8_t *bytes, uint32_t n)
{
    const uint32_t args[3] = {(uint32_t)fd, (uint32_t)bytes, n};
    return semihost(SYS_WRITE, args) == 0;
}

bool storage_keep_sector(int32_t sector, uint8_t status, const uint8_t *data)
{
    return sector >= 0 && seek(output_fd, (uint32_t)sector * KALVO_SECTOR_REPLY_BYTES) &&
           write_all(output_fd, &status, 1) && write_all(output_fd, data, KALVO_SECTOR_BYTES);
}

void board_log(const char *text) { semihost(SYS_WRITE0, text); }

void board_leave(uint32_t code)
{
    const uint32_t args[2] = {ADP_STOPPED_APPLICATION_EXIT, code};
    semihost(SYS_EXIT_EXTENDED, args);
    for (;;)
        board_idle();
}

/* ---- The command line ---------------------------------------------------------------------- */

static char command_line[256];

static bool starts(const char *word, const char *prefix, const char **rest)
{
    while (*prefix)
        if (*word++ != *prefix++)
            return false;
    *rest = word;
    return true;
}

static bool number(const char *text, uint32_t *out)
{
    uint32_t value = 0;
    if (!*text)
        return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || value > 100000000u)
            return false;
        value = value * 10 + (uint32_t)(*text - '0');
    }
    *out = value;
    return true;
}

/* Splits the line in place; false on a word it does not know. */
static bool parse_command_line(fw_config *config, const char **image, const char **output)
{
    const uint32_t args[2] = {(uint32_t)command_line, sizeof command_line - 1};
    char *at = command_line, *word;
    const char *rest;
    uint32_t value;
    int words = 0;
    if (semihost(SYS_GET_CMDLINE, args) != 0)
        return false;
    while (*at) {
        while (*at == ' ')
            ++at;
        if (!*at)
            break;
        word = at;
        while (*at && *at != ' ')
            ++at;
        if (*at)
            *at++ = 0;
        if (words == 0) { /* the program's own name */
        } else if (words == 1) {
            *image = word;
        } else if (words == 2) {
            *output = word;
        } else if (starts(word, "window=", &rest) && number(rest, &value)) {
            config->window = value;
        } else if (starts(word, "cut=", &rest) && number(rest, &value)) {
            config->answer_cut = value;
        } else if (starts(word, "sectors=", &rest) && number(rest, &value)) {
            config->last_sector = (int32_t)value;
        } else {
            return false;
        }
        ++words;
    }
    return words >= 3;
}

void firmware_main(void)
{
    fw_config config = {0, 4, KALVO_FILE_DATA_MAX, 0};
    const char *image = 0, *output = 0;
    int result;
    if (!parse_command_line(&config, &image, &output)) {
        board_log("usage: IMAGE OUTPUT [window=1..7] [cut=N] [sectors=N]\n");
        board_leave(1);
    }
    image_fd = open_file(image, OPEN_RB);
    output_fd = open_file(output, OPEN_WB);
    if (image_fd < 0 || output_fd < 0) {
        board_log(image_fd < 0 ? "cannot open the image\n" : "cannot create the output\n");
        board_leave(1);
    }
    {
        const uint32_t args[1] = {(uint32_t)image_fd};
        image_size = (uint32_t)semihost(SYS_FLEN, args);
    }
    config.image_size = image_size;
    board_init();
    result = fw_host_run(&config);
    board_leave((uint32_t)result);
}

