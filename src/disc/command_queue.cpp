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

bool queue_full(const command_ring& q) REQUIRES(state_lock) { return (q.tail + 1) % QUEUE_SLOTS == q.head; }
bool queue_empty(const command_ring& q) REQUIRES(state_lock) { return q.head == q.tail; }

// Where enqueue_command may put a command now. Once commands have spilled,
// later ones follow them into the overflow ring, so that the order holds.
bool fits_in_queue(const command_ring& q) REQUIRES(state_lock) { return q.overflow_count == 0 && !queue_full(q); }
bool spills_over(const command_ring& q) REQUIRES(state_lock) { return q.overflow_count < OVERFLOW_SLOTS; }

void push_queue(command_ring& q, command c) REQUIRES(state_lock)
{
    q.command_queue[q.tail] = c;
    q.tail = (q.tail + 1) % QUEUE_SLOTS;
}

void push_overflow(command_ring& q, command c) REQUIRES(state_lock)
{
    q.overflow[(q.overflow_head + q.overflow_count) % OVERFLOW_SLOTS] = c;
    ++q.overflow_count;
}

void push(command_ring& q, command c) REQUIRES(state_lock)
{
    if (fits_in_queue(q))
        push_queue(q, c);
    else
        push_overflow(q, c);
}

// Keeps only the flushes waiting, in order: a flush drops the opens and
// sector reads before it, and each earlier flush still gets its
// acknowledgement. At most as many flushes as there were commands, so they
// fit where those were.
void drop_all_but_flushes(command_ring& q) REQUIRES(state_lock)
{
    command kept[QUEUE_SLOTS];
    uint32_t kept_count = 0;
    for (uint32_t i = q.head; i != q.tail; i = (i + 1) % QUEUE_SLOTS)
        if (q.command_queue[i].type == 'X')
            kept[kept_count++] = q.command_queue[i];
    const uint32_t spilled = q.overflow_count;
    q.head = q.tail = 0;
    q.overflow_count = 0;
    for (uint32_t i = 0; i < kept_count; ++i)
        push_queue(q, kept[i]);
    // Written back from the same head: the k-th kept one goes where the
    // k-th command was or before, never over one still to be read.
    const uint32_t from = q.overflow_head;
    for (uint32_t i = 0; i < spilled; ++i) {
        const command c = q.overflow[(from + i) % OVERFLOW_SLOTS];
        if (c.type == 'X')
            push(q, c);
    }
}

// Moves the oldest spilled commands into the queue while it has room.
void drain_overflow(command_ring& q) REQUIRES(state_lock)
{
    while (q.overflow_count > 0 && !queue_full(q)) {
        push_queue(q, q.overflow[q.overflow_head]);
        q.overflow_head = (q.overflow_head + 1) % OVERFLOW_SLOTS;
        --q.overflow_count;
    }
}

}  // namespace

uint32_t commands_waiting(const disc_state& d)
{
    const command_ring& q = d.commands;
    return (q.tail + QUEUE_SLOTS - q.head) % QUEUE_SLOTS + q.overflow_count;
}

void enqueue_command(disc_state& d, int32_t type, int32_t value, uint8_t tag)
{
    command_ring& q = d.commands;
    const command c{type, value, tag};
    state_guard hold(state_lock);
    if (type == 'X') {
        drop_all_but_flushes(q);
        ++d.flush_generation;
        worker_wake.signal();  // a sector waiting for its hunk gives up
    }
    if (!fits_in_queue(q) && !spills_over(q)) {
        d.counters.commands_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    push(q, c);
    worker_wake.signal();
}

void owe_stats_report(disc_state& d)
{
    command_ring& q = d.commands;
    state_guard hold(state_lock);
    if (q.stats_owed == STATS_OWED_MAX) {
        d.counters.commands_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ++q.stats_owed;
    worker_wake.signal();
}

namespace {

// The server's receiver feeds the server's instance.
void server_command(int32_t type, int32_t value, uint8_t tag) { enqueue_command(disc, type, value, tag); }
void server_stats_request() { owe_stats_report(disc); }

void server_file_data(const uint8_t* payload, size_t length) { accept_file_data(server_remote, payload, length); }

void file_data_damaged()
{
    state_guard hold(state_lock);
    request_resend(server_remote);
}

}  // namespace

const receiver_handlers disc_inbound{server_command, server_stats_request, server_file_data, file_data_damaged};

disc_command take_command(disc_state& d)
{
    command_ring& q = d.commands;
    state_guard hold(state_lock);
    // Spilled commands exist only behind a full queue; the drain keeps it so.
    while (queue_empty(q) && q.stats_owed == 0)
        hold.wait(worker_wake);
    if (q.stats_owed > 0) {
        --q.stats_owed;
        return {'P', 0, 0};
    }
    command c = q.command_queue[q.head];
    q.head = (q.head + 1) % QUEUE_SLOTS;
    drain_overflow(q);
    receiver_wake.signal();
    return c;
}
