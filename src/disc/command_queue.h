// command_queue.h — the receiver's way into the disc service: opens, sector
// reads and flushes wait here, in arrival order, for the request worker.
#pragma once

#include "disc/disc_state.h"
#include "link/link.h"
#include "state_lock.h"

#include <cstdint>

// Appends a command ('O' size, 'S' sector, 'C' sector with its reply's tag,
// 'X' flush tag) for the request worker, or drops it when the queue and its
// overflow ring are full. Never waits: the receiver reads on whatever the
// output does. A flush drops the opens and sector reads still waiting, never
// an earlier flush. Called by the receiver only.
void enqueue_command(disc_state& d, int32_t type, int32_t value, uint8_t tag = 0);
// A statistics request: the worker answers it before it takes the next
// command ('P' from take_command), ahead of every command waiting. Never
// waits; beyond STATS_OWED_MAX owed it is dropped like a command.
constexpr uint32_t STATS_OWED_MAX = 4096;
void owe_stats_report(disc_state& d);
// Commands dropped so are counted in the state's counters.commands_dropped.

// Waits for the oldest waiting command and removes it, or a 'P' while a
// statistics report is owed: the request worker's way to its work.
disc_command take_command(disc_state& d);

// What the server's receiver is handed: commands and statistics requests
// queue here, for the server's disc state; file data goes to the pending
// transfer of the remote file.
extern const receiver_handlers disc_inbound;

// Commands queued for the request worker and not yet taken. state_lock held.
uint32_t commands_waiting(const disc_state& d) REQUIRES(state_lock);
