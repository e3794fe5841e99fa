// lifecycle.cpp — the service threads, the inactivity watchdog and the restore at exit. What
// each thread runs, waits on and is woken by: the thread map at the top of state_lock.h.
//
// The receiver (the main thread) and the request worker are on the path of every sector request,
// so they run under SCHED_FIFO above the decoder, which keeps the starting policy. Memory is
// locked after the first two threads exist, so their stacks are locked as current memory and
// everything mapped later as future memory, where no memlock limit binds the process. There is no orderly stop: every exit ends all
// threads at once; all but the one for an unwritable line first put the line settings and the
// pins back (restore_hardware).

#include "platform/journal.h"
#include "platform/platform.h"

#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

std::atomic<int32_t> last_rx_time{0};
memory_lock memory_locked = MEMORY_UNLOCKED;

namespace {

constexpr int WORKER_PRIORITY = 20;
constexpr int RECEIVER_PRIORITY = 30;
constexpr long DRAIN_POLL_NS = 10 * 1000 * 1000;
constexpr int DRAIN_POLLS = 50;  // about half a second in all

// Stacks are locked in memory whole, so each is sized for what its thread
// uses, with room to spare, not the 8 MiB default: the decoder runs the CHD
// library and its codecs (their large state lives on the heap), the worker
// opens images and cuts sectors, the watchdog only sleeps and restores.
constexpr size_t DECODER_STACK_BYTES = 1u << 20;
constexpr size_t WORKER_STACK_BYTES = 512u << 10;
constexpr size_t WATCHDOG_STACK_BYTES = 64u << 10;

// A thread's body as start_service_threads was given it.
void* run_body(void* body)
{
    reinterpret_cast<void (*)()>(body)();
    return nullptr;
}

// Compares monotonic seconds, so a wall clock set forward (no RTC; the network sets it) cannot
// end a server that is busy serving.
void* run_watchdog(void*)
{
    for (;;) {
        sleep(WATCHDOG_PERIOD_S);
        const int32_t idle = monotonic_seconds() - last_rx_time.load(std::memory_order_relaxed);
        if (idle > RX_IDLE_LIMIT_S) {
            restore_hardware();
            journal_end(END_IDLE, 0);
            _exit(0);
        }
    }
}

void set_fifo(pthread_t thread, int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(thread, SCHED_FIFO, &param);
}

int start_thread(pthread_t* thread, void* (*body)(void*), size_t stack_bytes, void* argument = nullptr)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_bytes);
    int result = pthread_create(thread, &attributes, body, argument);
    pthread_attr_destroy(&attributes);
    return result;
}

// What the server may hold locked at most: the chunk cache's 200 MiB, 24 hunk buffers of up to
// 1 MiB and the CHD reader's state for a CD image, with room to spare.
constexpr rlim_t LOCK_NEEDED_BYTES = 256ull << 20;

// Whether the memlock limit leaves room for all the server may hold: unlimited or large enough
// (after the soft limit is raised to the hard one), or not binding at all, as for a process with
// CAP_IPC_LOCK in the initial namespace. That last is tried rather than read: locking one page
// more than the limit allows succeeds only where the limit does not apply (a capability held in
// a user namespace is no exemption).
bool memory_lock_is_unbounded()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0)
        return false;
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_MEMLOCK, &limit);
        getrlimit(RLIMIT_MEMLOCK, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= LOCK_NEEDED_BYTES)
        return true;
    const size_t probe_bytes = size_t(limit.rlim_cur) + size_t(sysconf(_SC_PAGESIZE));
    void* probe = mmap(nullptr, probe_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED)
        return false;
    const bool locked = mlock(probe, probe_bytes) == 0;
    munmap(probe, probe_bytes);
    return locked;
}

// Locks all memory, now and later, where that is allowed. Under a memlock limit (8 MiB for an
// ordinary user by default) MCL_FUTURE would make every allocation past it fail, the hunk
// buffers and the chunk cache's among them, and no image could be opened: there only the memory
// in use now is locked, if it fits (else nothing), and serving goes on.
void lock_memory()
{
    if (memory_lock_is_unbounded() && mlockall(MCL_CURRENT | MCL_FUTURE) == 0)
        memory_locked = MEMORY_LOCKED_ALL;
    else if (mlockall(MCL_CURRENT) == 0)
        memory_locked = MEMORY_LOCKED_CURRENT;
}

// Without the decoder or the worker no request could ever be answered; end rather than hold
// the line with a server that cannot serve: as at any orderly stop, or, for a service manager,
// as a failed start.
void give_up()
{
    journal_line(JOURNAL_ERR, "cannot start: no memory for the service threads");
    restore_hardware();
    journal_end(END_STARTUP_FAILED, 0);
    _exit(run_by_service_manager() ? EXIT_NO_MEMORY : 0);
}

// Lets pending output leave before the old settings (and speed) come back. tcdrain would wait
// for ever while the host holds RTS off, and every exit with it, so the driver's queue is polled
// for about half a second and whatever is still in it then is discarded. Once it is empty, one
// more period lets the UART's own FIFO go out at the service speeds.
void drain_output_for_a_while()
{
    const timespec period{0, DRAIN_POLL_NS};
    for (int poll = 0; poll < DRAIN_POLLS; ++poll) {
        int queued = 0;
        if (ioctl(1, TIOCOUTQ, &queued) != 0)
            return;  // not a terminal: nothing to drain
        nanosleep(&period, nullptr);
        if (queued <= 0)
            return;
    }
    tcflush(1, TCOFLUSH);
}

}  // namespace

// Names show each thread in ps and top, and let its scheduling be checked from outside.
void start_service_threads(const service_threads& bodies)
{
    last_rx_time.store(monotonic_seconds(), std::memory_order_relaxed);

    pthread_t decoder, worker, watchdog;
    if (start_thread(&decoder, run_body, DECODER_STACK_BYTES, reinterpret_cast<void*>(bodies.decoder)) != 0)
        give_up();
    pthread_setname_np(decoder, "kalvo-decoder");
    if (start_thread(&worker, run_body, WORKER_STACK_BYTES, reinterpret_cast<void*>(bodies.worker)) != 0)
        give_up();
    pthread_setname_np(worker, "kalvo-worker");
    set_fifo(worker, WORKER_PRIORITY);
    set_fifo(pthread_self(), RECEIVER_PRIORITY);
    lock_memory();
    // The watchdog is a safety net only: serving goes on without it, and end of input still
    // ends the process.
    if (start_thread(&watchdog, run_watchdog, WATCHDOG_STACK_BYTES) == 0)
        pthread_setname_np(watchdog, "kalvo-watchdog");
}

// Only async-signal-safe calls and plain stores of values saved at start-up: it runs from
// signal handlers and may run twice when exit paths race.
void restore_hardware()
{
    if (termios_saved) {
        drain_output_for_a_while();
        tcsetattr(0, TCSANOW, &saved_termios);
    }
    restore_flow_control_pins();
}

void on_exit_signal(int signal_number)
{
    restore_hardware();
    journal_end(END_SIGNAL, signal_number);
    _exit(0);
}
