// command_queue.cpp — the receiver's way into the disc service: the commands
// wait here, in arrival order, for the request worker (request_worker.cpp):
// opens ('O'), sector reads ('S', checked 'C') and flushes ('X').
//
// The queue holds 7 commands. A full queue spills into a fixed overflow ring,
// which the worker drains into the queue as it takes commands; the arrival
// order holds across both. A command that finds the ring full too is dropped,
// like a damaged frame, and counted. The receiver never waits here: behind
// the commands in the line may be file data the worker waits for, and a host
// that stops reading holds the worker in its write, while its flushes,
// statistics requests and keep-alives must still be read (and the idle
// minute must see them).

#include "disc/command_queue.h"

#include "disc/disc_state.h"
#include "remote/remote_file.h"
#include "state_lock.h"

namespace {

using command = disc_command;

constexpr uint32_t QUEUE_SLOTS = 8;  // one stays free: at most 7 commands wait
constexpr uint32_t OVERFLOW_SLOTS = 4096;

// All guarded by state_lock.
command command_queue[QUEUE_SLOTS] GUARDED_BY(state_lock);
uint32_t head GUARDED_BY(state_lock) = 0;  // oldest waiting command
uint32_t tail GUARDED_BY(state_lock) = 0;  // where the next one goes
command overflow[OVERFLOW_SLOTS] GUARDED_BY(state_lock);
uint32_t overflow_head GUARDED_BY(state_lock) = 0;
uint32_t overflow_count GUARDED_BY(state_lock) = 0;
uint32_t stats_owed GUARDED_BY(state_lock) = 0;

bool queue_full() REQUIRES(state_lock) { return (tail + 1) % QUEUE_SLOTS == head; }
bool queue_empty() REQUIRES(state_lock) { return head == tail; }

// Where enqueue_command may put a command now. Once commands have spilled,
// later ones follow them into the overflow ring, so that the order holds.
bool fits_in_queue() REQUIRES(state_lock) { return overflow_count == 0 && !queue_full(); }
bool spills_over() REQUIRES(state_lock) { return overflow_count < OVERFLOW_SLOTS; }

void push_queue(command c) REQUIRES(state_lock)
{
    command_queue[tail] = c;
    tail = (tail + 1) % QUEUE_SLOTS;
}

void push_overflow(command c) REQUIRES(state_lock)
{
    overflow[(overflow_head + overflow_count) % OVERFLOW_SLOTS] = c;
    ++overflow_count;
}

void push(command c) REQUIRES(state_lock)
{
    if (fits_in_queue())
        push_queue(c);
    else
        push_overflow(c);
}

// Keeps only the flushes waiting, in order: a flush drops the opens and
// sector reads before it, and each earlier flush still gets its
// acknowledgement. At most as many flushes as there were commands, so they
// fit where those were.
void drop_all_but_flushes() REQUIRES(state_lock)
{
    command kept[QUEUE_SLOTS];
    uint32_t kept_count = 0;
    for (uint32_t i = head; i != tail; i = (i + 1) % QUEUE_SLOTS)
        if (command_queue[i].type == 'X')
            kept[kept_count++] = command_queue[i];
    const uint32_t spilled = overflow_count;
    head = tail = 0;
    overflow_count = 0;
    for (uint32_t i = 0; i < kept_count; ++i)
        push_queue(kept[i]);
    // Written back from the same head: the k-th kept one goes where the
    // k-th command was or before, never over one still to be read.
    const uint32_t from = overflow_head;
    for (uint32_t i = 0; i < spilled; ++i) {
        const command c = overflow[(from + i) % OVERFLOW_SLOTS];
        if (c.type == 'X')
            push(c);
    }
}

// Moves the oldest spilled commands into the queue while it has room.
void drain_overflow() REQUIRES(state_lock)
{
    while (overflow_count > 0 && !queue_full()) {
        push_queue(overflow[overflow_head]);
        overflow_head = (overflow_head + 1) % OVERFLOW_SLOTS;
        --overflow_count;
    }
}

}  // namespace

std::atomic<uint32_t> commands_dropped{0};

uint32_t commands_waiting() { return (tail + QUEUE_SLOTS - head) % QUEUE_SLOTS + overflow_count; }

void enqueue_command(int32_t type, int32_t value, uint8_t tag)
{
    const command c{type, value, tag};
    state_guard hold(state_lock);
    if (type == 'X') {
        drop_all_but_flushes();
        ++disc.flush_generation;  // the receiver's commands are for the server's instance
        worker_wake.signal();  // a sector waiting for its hunk gives up
    }
    if (!fits_in_queue() && !spills_over()) {
        commands_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    push(c);
    worker_wake.signal();
}

void owe_stats_report()
{
    state_guard hold(state_lock);
    if (stats_owed == STATS_OWED_MAX) {
        commands_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ++stats_owed;
    worker_wake.signal();
}

namespace {

void file_data_damaged()
{
    state_guard hold(state_lock);
    request_resend();
}

}  // namespace

const receiver_handlers disc_inbound{enqueue_command, owe_stats_report, accept_file_data, file_data_damaged};

disc_command take_command()
{
    state_guard hold(state_lock);
    // Spilled commands exist only behind a full queue; the drain keeps it so.
    while (queue_empty() && stats_owed == 0)
        hold.wait(worker_wake);
    if (stats_owed > 0) {
        --stats_owed;
        return {'P', 0, 0};
    }
    command c = command_queue[head];
    head = (head + 1) % QUEUE_SLOTS;
    drain_overflow();
    receiver_wake.signal();
    return c;
}
