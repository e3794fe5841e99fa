// command_queue.h — the receiver's way into the disc service: opens, sector
// reads and flushes wait here, in arrival order, for the request worker.
#pragma once

#include "state_lock.h"

#include <atomic>
#include <cstdint>

// Appends a command ('O' size, 'S' sector, 'C' sector with its reply's tag,
// 'X' flush tag) for the request worker, or drops it when the queue and its
// overflow ring are full while a range transfer is active (a flush always
// fits). Called by the receiver only.
void enqueue_command(int32_t type, int32_t value, uint8_t tag = 0);
// Commands dropped so, since start; never cleared.
extern std::atomic<uint32_t> commands_dropped;

struct disc_command {
    int32_t type;
    int32_t value;
    uint8_t tag;  // of a checked read
};
// Waits for the oldest waiting command and removes it: the request worker's way to its work.
disc_command take_command();

// Commands queued for the request worker and not yet taken. state_lock held.
uint32_t commands_waiting() REQUIRES(state_lock);
