// command_queue.cpp — the receiver's way into the disc service: the commands
// wait here, in arrival order, for the request worker (request_worker.cpp):
// opens ('O'), sector reads ('S', checked 'C') and flushes ('X').
//
// The queue holds 7 commands. When it is full the receiver normally waits,
// and reads nothing meanwhile. That would stall a range transfer: the file
// data that the decoder (or an open) waits for sits unread in the line while
// the worker waits for that very hunk. So while a transfer is active a full
// queue spills into a fixed overflow ring, which the worker drains into the
// queue as it takes commands; the arrival order holds across both. A command
// that finds the ring full too while a transfer is active is dropped, like a
// damaged frame, and counted: the receiver never waits while file data may be
// behind in the line. Without a transfer it may wait, since the worker then
// gets on without the line, and a transfer that starts wakes it.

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

bool queue_full() REQUIRES(state_lock) { return (tail + 1) % QUEUE_SLOTS == head; }
bool queue_empty() REQUIRES(state_lock) { return head == tail; }

// Where enqueue_command may put a command now. Once commands have spilled,
// later ones follow them into the overflow ring, so that the order holds.
bool fits_in_queue() REQUIRES(state_lock) { return overflow_count == 0 && !queue_full(); }
bool spills_over() REQUIRES(state_lock)
{
    return overflow_count < OVERFLOW_SLOTS && (overflow_count > 0 || transfer_is_active());
}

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
        head = tail;  // so a flush always fits
        overflow_count = 0;
        ++flush_generation;
        worker_wake.signal();  // a sector waiting for its hunk gives up
    }
    // The worker taking a command and the remote file starting a transfer
    // both wake the receiver.
    while (!fits_in_queue() && !spills_over() && !transfer_is_active())
        hold.wait(receiver_wake);
    if (fits_in_queue()) {
        push_queue(c);
    } else if (spills_over()) {
        push_overflow(c);
    } else {
        commands_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    worker_wake.signal();
}

disc_command take_command()
{
    state_guard hold(state_lock);
    // Spilled commands exist only behind a full queue; the drain keeps it so.
    while (queue_empty())
        hold.wait(worker_wake);
    command c = command_queue[head];
    head = (head + 1) % QUEUE_SLOTS;
    drain_overflow();
    receiver_wake.signal();
    return c;
}
