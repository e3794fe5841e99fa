// Placeholder until the receiver lands: reads until end of input.
#include "link/link.h"
#include "platform/platform.h"

#include <unistd.h>

std::atomic<uint32_t> rx_bytes{0};

void run_receiver()
{
    uint8_t buffer[RX_READ_BYTES];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    restore_hardware();
}
