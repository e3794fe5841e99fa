// Placeholder until the disc service lands.
#include "disc/disc.h"

#include <unistd.h>

// Defines the counters at zero and entry points that do nothing: commands are discarded, and both
// thread bodies sleep in pause() forever.
std::atomic<uint32_t> decode_count{0};
std::atomic<uint32_t> decode_time_total_us{0};
std::atomic<uint32_t> decode_time_max_us{0};
std::atomic<uint32_t> wait_time_max_us{0};
std::atomic<uint32_t> sectors_sent{0};

void enqueue_command(int32_t, int32_t) {}
void empty_all_slots() {}
void decoder_thread() { for (;;) pause(); }
void request_worker() { for (;;) pause(); }
