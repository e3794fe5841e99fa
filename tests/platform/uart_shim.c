// uart_shim.c — preloaded into the real server on a fake board, it stands in for the parts of a
// board's UART and device tree that a pseudo-terminal on this machine does not have.
//
// Set through the environment (the server reads none; only this shim does):
//   KALVO_SHIM_IGNORED_SPEEDS  baud rates, comma-separated, that tcsetattr quietly leaves out: it
//                              applies everything else, keeps the line's speed and succeeds, as
//                              serial drivers do with a rate their clock cannot make
//   KALVO_SHIM_REFUSED_SPEEDS  baud rates for which tcsetattr fails with EINVAL
//   KALVO_SHIM_HOLD_FILE       while this file exists the output on descriptor 1 is held, as by a
//                              host that keeps RTS off: TIOCOUTQ reports bytes waiting and tcdrain
//                              does not return, until a TCOFLUSH (or TCIOFLUSH) discards them
//   KALVO_SHIM_RANGES          a file opened in place of "/proc/device-tree/soc/ranges"
//   KALVO_SHIM_LOG             a file that gets one line for each call the shim saw
//
// Everything is read and resolved in the constructor: the server calls tcdrain, ioctl, tcflush
// and tcsetattr from a signal handler, where getenv and dlsym are not safe.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define HELD_QUEUE_BYTES 512
#define PATH_BYTES 512
#define LIST_BYTES 128

static int (*real_tcsetattr)(int, int, const struct termios*);
static int (*real_tcdrain)(int);
static int (*real_tcflush)(int, int);
static int (*real_ioctl)(int, unsigned long, void*);
static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);

static char ignored_speeds[LIST_BYTES];
static char refused_speeds[LIST_BYTES];
static char hold_file[PATH_BYTES];
static char ranges_file[PATH_BYTES];
static char log_file[PATH_BYTES];

static volatile sig_atomic_t queue_flushed;  // the held bytes were discarded

static void copy_env(const char* name, char* out, size_t size)
{
    const char* value = getenv(name);
    if (value && strlen(value) < size)
        strcpy(out, value);
}

// Also called by each wrapper, which may run before the constructor when a runtime loaded
// ahead of the shim (a sanitizer's) opens files while it starts.
static void resolve_real_calls(void)
{
    if (real_open64)
        return;
    real_tcsetattr = (int (*)(int, int, const struct termios*))dlsym(RTLD_NEXT, "tcsetattr");
    real_tcdrain = (int (*)(int))dlsym(RTLD_NEXT, "tcdrain");
    real_tcflush = (int (*)(int, int))dlsym(RTLD_NEXT, "tcflush");
    real_ioctl = (int (*)(int, unsigned long, void*))dlsym(RTLD_NEXT, "ioctl");
    real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    real_open64 = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
}

__attribute__((constructor)) static void shim_init(void)
{
    resolve_real_calls();
    copy_env("KALVO_SHIM_IGNORED_SPEEDS", ignored_speeds, sizeof ignored_speeds);
    copy_env("KALVO_SHIM_REFUSED_SPEEDS", refused_speeds, sizeof refused_speeds);
    copy_env("KALVO_SHIM_HOLD_FILE", hold_file, sizeof hold_file);
    copy_env("KALVO_SHIM_RANGES", ranges_file, sizeof ranges_file);
    copy_env("KALVO_SHIM_LOG", log_file, sizeof log_file);
}

// Appends "what number\n" with async-signal-safe calls only.
static void log_call(const char* what, long number)
{
    if (!log_file[0])
        return;
    char line[96];
    size_t n = strlen(what);
    if (n > 64)
        n = 64;
    memcpy(line, what, n);
    line[n++] = ' ';
    char digits[24];
    size_t d = 0;
    unsigned long value = number < 0 ? (unsigned long)-number : (unsigned long)number;
    do
        digits[d++] = (char)('0' + value % 10);
    while ((value /= 10) != 0);
    if (number < 0)
        line[n++] = '-';
    while (d > 0)
        line[n++] = digits[--d];
    line[n++] = '\n';
    int fd = real_open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = write(fd, line, n);
    (void)ignored;
    close(fd);
}

static long baud_of(speed_t speed)
{
    static const struct {
        speed_t speed;
        long baud;
    } table[] = {{B9600, 9600},       {B38400, 38400},     {B115200, 115200},
                 {B1000000, 1000000}, {B2000000, 2000000}, {B3000000, 3000000}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
        if (table[i].speed == speed)
            return table[i].baud;
    return -1;
}

// Whether a comma-separated list of numbers holds baud.
static int listed(const char* list, long baud)
{
    for (const char* p = list; *p;) {
        char* end;
        long value = strtol(p, &end, 10);
        if (end == p)
            return 0;
        if (value == baud)
            return 1;
        p = *end == ',' ? end + 1 : end;
    }
    return 0;
}

static int output_held(void) { return hold_file[0] && !queue_flushed && access(hold_file, F_OK) == 0; }

int tcsetattr(int fd, int actions, const struct termios* settings)
{
    resolve_real_calls();
    long baud = baud_of(cfgetospeed(settings));
    log_call("tcsetattr", baud);
    if (listed(refused_speeds, baud)) {
        errno = EINVAL;
        return -1;
    }
    if (!listed(ignored_speeds, baud))
        return real_tcsetattr(fd, actions, settings);
    struct termios now, applied = *settings;
    if (tcgetattr(fd, &now) != 0)
        return -1;
    cfsetispeed(&applied, cfgetispeed(&now));
    cfsetospeed(&applied, cfgetospeed(&now));
    return real_tcsetattr(fd, actions, &applied);
}

int tcdrain(int fd)
{
    resolve_real_calls();
    if (fd == 1 && output_held()) {
        log_call("tcdrain held", fd);
        const struct timespec tick = {0, 10 * 1000 * 1000};
        while (output_held())
            nanosleep(&tick, NULL);
        return 0;
    }
    return real_tcdrain(fd);
}

int tcflush(int fd, int queue)
{
    resolve_real_calls();
    log_call(queue == TCOFLUSH ? "tcflush out" : queue == TCIFLUSH ? "tcflush in" : "tcflush both", fd);
    if (fd == 1 && queue != TCIFLUSH)
        queue_flushed = 1;
    return real_tcflush(fd, queue);
}

int ioctl(int fd, unsigned long request, ...)
{
    resolve_real_calls();
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && fd == 1 && output_held()) {
        log_call("TIOCOUTQ held", HELD_QUEUE_BYTES);
        *(int*)argument = HELD_QUEUE_BYTES;
        return 0;
    }
    return real_ioctl(fd, request, argument);
}

static const char* redirected(const char* path)
{
    return ranges_file[0] && strcmp(path, "/proc/device-tree/soc/ranges") == 0 ? ranges_file : path;
}

static int takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

static int open_through(int (*real)(const char*, int, ...), const char* path, int flags, va_list args)
{
    int mode = takes_mode(flags) ? va_arg(args, int) : 0;
    return real(redirected(path), flags, mode);
}

// A 32-bit build with 64-bit file offsets has <fcntl.h> name open() open64 (and ioctl()
// __ioctl_time64 with 64-bit time, which is what the server calls then): open64 stands alone.
#if !defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64
int open(const char* path, int flags, ...)
{
    va_list args;
    resolve_real_calls();
    va_start(args, flags);
    int fd = open_through(real_open, path, flags, args);
    va_end(args);
    return fd;
}
#endif

int open64(const char* path, int flags, ...)
{
    va_list args;
    resolve_real_calls();
    va_start(args, flags);
    int fd = open_through(real_open64, path, flags, args);
    va_end(args);
    return fd;
}
