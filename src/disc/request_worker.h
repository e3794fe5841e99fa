// request_worker.h — the thread that carries out the queued commands, one at a
// time, in arrival order.
#pragma once

#include <cstdint>

struct disc_counters;
struct disc_state;

// The open command: withdraws the current image, opens the new one through
// the remote file and answers with the track list or an open error.
void open_image(disc_state& d, uint32_t size);

// The request worker's body; never returns. The statistics reply is the
// monitor's, which sits above the disc service and is handed down; it reads
// and clears the counters of the state it is given.
void request_worker(disc_state& d, void (*send_stats_report)(disc_counters& counters));
