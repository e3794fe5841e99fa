// The one mutex of the disc service and the file transfer, with its two
// condition variables. Every notification is a broadcast (notify_all), and
// every waiter re-checks its own condition: state_changed carries events of
// several kinds. Lock order: state_lock before tx_lock; chunk_cache_lock and
// tx_lock are innermost. Nobody holds state_lock while calling into the CHD
// library, whose file callbacks take it themselves.
#pragma once

#include <condition_variable>
#include <mutex>

extern std::mutex state_lock;
extern std::condition_variable state_changed;  // image, hunk, decoder, file data, flush
extern std::condition_variable queue_changed;  // command queue became non-empty or non-full
