// command_queue.h — the receiver's way into the disc service, and the request
// worker that takes the commands out in arrival order: opens, sector reads
// and flushes.
#pragma once

#include "state_lock.h"

#include <atomic>
#include <cstdint>

// Appends a command ('O' size, 'S' sector, 'X' flush tag) for the request
// worker, or drops it when the queue and its overflow ring are full while a
// range transfer is active (a flush always fits). Called by the receiver only.
void enqueue_command(int32_t type, int32_t value);
// Commands dropped so, since start; never cleared.
extern std::atomic<uint32_t> commands_dropped;

struct disc_command {
    int32_t type;
    int32_t value;
};
// Waits for the oldest waiting command and removes it: the request worker's way to its work.
disc_command take_command();

// Commands queued for the request worker and not yet taken. state_lock held.
uint32_t commands_waiting() REQUIRES(state_lock);

// The open command: withdraws the current image, opens the new one through
// the remote file and answers with the track list or an open error.
void open_image(uint32_t size);

// The request worker's body; never returns.
void request_worker();
