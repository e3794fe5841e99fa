// request_worker.h — the thread that carries out the queued commands, one at a
// time, in arrival order.
#pragma once

#include <cstdint>

// The open command: withdraws the current image, opens the new one through
// the remote file and answers with the track list or an open error.
void open_image(uint32_t size);

// The request worker's body; never returns.
void request_worker();
