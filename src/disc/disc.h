// Disc service entry points used outside the subsystem.
#pragma once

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

// Marks every hunk cache slot empty (start-up, before the threads run).
void empty_all_slots();

// Thread bodies; neither returns.
void decoder_thread();
void request_worker();

// Statistics counters, read and cleared by the statistics report.
extern std::atomic<uint32_t> decode_count;
extern std::atomic<uint32_t> decode_time_total_us;
extern std::atomic<uint32_t> decode_time_max_us;
extern std::atomic<uint32_t> wait_time_max_us;
extern std::atomic<uint32_t> sectors_sent;
