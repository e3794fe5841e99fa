// journal.cpp — the admin's lines and the service manager's notifications.
//
// Producers are any thread, the receiver and the worker at real-time priority among them, so
// the ring is Vyukov's bounded queue: a producer claims a slot with one compare-and-swap and
// never waits for another thread (on a single core a spin on a lock held by a preempted thread
// of lower priority would never end); a full ring drops the line and counts it. One writer
// thread of ordinary priority empties the ring onto standard error, where a slow journal can
// only hold up the writer. It sleeps on a futex that a producer wakes only when it sleeps.

#include "platform/journal.h"

#include "platform/clock.h"
#include "platform/futex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr uint32_t JOURNAL_SLOTS = 64;  // a power of two; start-up queues about ten lines
constexpr size_t JOURNAL_LINE_BYTES = 240;
constexpr size_t WRITER_STACK_BYTES = 128u << 10;
constexpr long END_POLL_NS = 5 * 1000 * 1000;
constexpr int END_POLLS = 50;  // a quarter second in all

struct journal_slot {
    std::atomic<uint32_t> sequence;  // the claim protocol's turn counter
    journal_level level;
    char text[JOURNAL_LINE_BYTES];
};

// Fixed after journal_setup, before any other thread exists.
bool lines_on = false;
int notify_fd = -1;
sockaddr_un notify_address{};
socklen_t notify_length = 0;
bool writer_running = false;

journal_slot ring[JOURNAL_SLOTS];
std::atomic<uint32_t> enqueue_position{0};
uint32_t dequeue_position = 0;  // writer only
std::atomic<uint32_t> lines_dropped{0};
uint32_t drops_reported = 0;  // writer only

std::atomic<uint32_t> wake_word{0};
std::atomic<uint32_t> writer_sleeping{0};

std::atomic<void (*)()> tick_hook{nullptr};
std::atomic<int> tick_period_s{0};
std::atomic<void (*)(end_reason, int)> end_hook{nullptr};
// The reason in the low byte, the signal number above it: one word, so the writer never reads
// a reason without its signal.
std::atomic<uint32_t> end_requested{END_NONE};
std::atomic<uint32_t> end_written{0};

void wake_writer()
{
    wake_word.fetch_add(1);
    if (writer_sleeping.load())
        futex_wake(wake_word, 1);
}

// Whether a and b are one file, or one character device under two names (a pseudo-terminal
// bound over a device node).
bool same_file(int a, int b)
{
    struct stat x {}, y {};
    if (fstat(a, &x) != 0 || fstat(b, &y) != 0)
        return false;
    if (x.st_dev == y.st_dev && x.st_ino == y.st_ino)
        return true;
    return S_ISCHR(x.st_mode) && S_ISCHR(y.st_mode) && x.st_rdev == y.st_rdev;
}

// $JOURNAL_STREAM is "device:inode" of the stream systemd connected; it is inherited by
// children whose standard error went elsewhere, so only a match counts.
bool stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    if (!stream || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st {};
    return fstat(2, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

bool lines_wanted()
{
    const char* asked = std::getenv("KALVO_LOG");
    if (!stderr_is_journal() && !(asked && std::strcmp(asked, "1") == 0))
        return false;
    return !same_file(2, 0) && !same_file(2, 1);
}

// Standard error shares the line on a serial console; nothing may reach it.
void silence_stderr()
{
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0 && fd != 2) {
        dup2(fd, 2);
        close(fd);
    }
}

// A path, or an abstract name written with a leading '@'.
void open_notify_socket()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@'))
        return;
    const size_t length = std::strlen(path);
    if (length >= sizeof notify_address.sun_path)
        return;
    notify_address.sun_family = AF_UNIX;
    std::memcpy(notify_address.sun_path, path, length);
    if (path[0] == '@')
        notify_address.sun_path[0] = '\0';
    notify_length = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void write_out(const char* bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = write(2, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the journal went away: the line is lost
        bytes += n;
        length -= size_t(n);
    }
}

void write_line(journal_level level, const char* text)
{
    char line[JOURNAL_LINE_BYTES + 8];
    int n = std::snprintf(line, sizeof line, "<%d>%s\n", int(level), text);
    if (n > 0)
        write_out(line, std::min(size_t(n), sizeof line - 1));
}

// Writer only.
bool pop_line(journal_level& level, char* text)
{
    journal_slot& slot = ring[dequeue_position % JOURNAL_SLOTS];
    if (int32_t(slot.sequence.load(std::memory_order_acquire) - (dequeue_position + 1)) < 0)
        return false;
    level = slot.level;
    std::memcpy(text, slot.text, JOURNAL_LINE_BYTES);
    slot.sequence.store(dequeue_position + JOURNAL_SLOTS, std::memory_order_release);
    ++dequeue_position;
    return true;
}

void write_queued()
{
    journal_level level;
    char text[JOURNAL_LINE_BYTES];
    while (pop_line(level, text))
        write_line(level, text);
    const uint32_t dropped = lines_dropped.load(std::memory_order_relaxed);
    if (dropped != drops_reported) {
        std::snprintf(text, sizeof text, "%u log lines dropped: the journal did not keep up",
                      dropped - drops_reported);
        write_line(JOURNAL_WARNING, text);
        drops_reported = dropped;
    }
}

// The end line once, then nothing more: the process is about to end.
void write_end(uint32_t request)
{
    if (auto hook = end_hook.load())
        hook(end_reason(request & 0xFF), int(request >> 8));
    write_queued();
    end_written.store(1);
}

void* run_writer(void*)
{
    bool ended = false;
    mono_clock::time_point next_tick = mono_clock::now();
    for (;;) {
        const uint32_t seen = wake_word.load();
        write_queued();
        const uint32_t request = end_requested.load();
        if (request != END_NONE && !ended) {
            write_end(request);
            ended = true;
        }
        auto tick = tick_hook.load();
        const int period = tick_period_s.load();
        if (!ended && tick && period > 0 && mono_clock::now() >= next_tick) {
            tick();
            next_tick = mono_clock::now() + std::chrono::seconds(period);
            continue;
        }
        writer_sleeping.store(1);
        if (!ended && tick && period > 0)
            futex_wait_until(wake_word, seen, next_tick);
        else
            futex_wait(wake_word, seen);
        writer_sleeping.store(0);
    }
}

void start_writer()
{
    for (uint32_t i = 0; i < JOURNAL_SLOTS; ++i)
        ring[i].sequence.store(i, std::memory_order_relaxed);
    // Created with every signal blocked, so that no handler ever runs here and waits for itself.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, WRITER_STACK_BYTES);
    pthread_t writer;
    writer_running = pthread_create(&writer, &attributes, run_writer, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (writer_running)
        pthread_setname_np(writer, "kalvo-journal");
    else
        lines_on = false;
}

}  // namespace

void journal_setup()
{
    lines_on = lines_wanted();
    if (!lines_on)
        silence_stderr();
    open_notify_socket();
    if (lines_on || notify_fd >= 0)
        start_writer();
}

bool journal_enabled() { return lines_on; }

bool run_by_service_manager() { return notify_fd >= 0; }

void journal_line(journal_level level, const char* format, ...)
{
    if (!lines_on)
        return;
    uint32_t position = enqueue_position.load(std::memory_order_relaxed);
    journal_slot* slot;
    for (;;) {
        slot = &ring[position % JOURNAL_SLOTS];
        const auto turn = int32_t(slot->sequence.load(std::memory_order_acquire) - position);
        if (turn == 0) {
            if (enqueue_position.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        } else if (turn < 0) {
            lines_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        } else {
            position = enqueue_position.load(std::memory_order_relaxed);
        }
    }
    slot->level = level;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(slot->text, sizeof slot->text, format, arguments);
    va_end(arguments);
    slot->sequence.store(position + 1, std::memory_order_release);
    wake_writer();
}

uint32_t journal_lines_dropped() { return lines_dropped.load(std::memory_order_relaxed); }

bool notify_send(const char* text)
{
    if (notify_fd < 0)
        return false;
    return sendto(notify_fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&notify_address), notify_length) >= 0;
}

void journal_set_tick(void (*tick)(), int period_s)
{
    tick_period_s.store(period_s);
    tick_hook.store(tick);
    wake_writer();
}

void journal_set_end_line(void (*end_line)(end_reason, int)) { end_hook.store(end_line); }

void journal_end(end_reason reason, int signal_number)
{
    if (!writer_running)
        return;
    uint32_t none = END_NONE;
    end_requested.compare_exchange_strong(none, uint32_t(reason) | uint32_t(signal_number) << 8);
    wake_word.fetch_add(1);
    futex_wake(wake_word, 1);
    const timespec poll{0, END_POLL_NS};
    for (int i = 0; i < END_POLLS && !end_written.load(); ++i)
        nanosleep(&poll, nullptr);
}
