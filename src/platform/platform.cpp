// Placeholder platform layer: starts the service threads so the server runs
// on a pipe or pseudo-terminal. Line settings, pins and watchdog come later.
#include "platform/platform.h"

#include "disc/disc.h"

#include "link/link.h"

#include <cstdio>
#include <ctime>
#include <pthread.h>

uint8_t uart_kind = 0;
uint8_t hw_status = 0;
uint8_t hw_errno = 0;
volatile uint32_t* gpio_regs = nullptr;
std::atomic<int64_t> last_rx_time{0};

int64_t monotonic_seconds()
{
    timespec now{};
    // Drops the nanoseconds, so 7.9 s reads as 7 and a difference of two readings can be off by
    // almost a second.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

void configure_serial_line() {}
void detect_uart_kind() {}
void setup_flow_control_pins() {}
void switch_line_speed() {}
void reapply_mini_uart_flow() {}
void restore_hardware() {}
void restore_flow_control_pins() {}

// Gives decoder_thread the signature pthread_create demands; argument and result carry nothing.
static void* run_decoder(void*)
{
    decoder_thread();
    return nullptr;
}

static void* run_worker(void*)
{
    request_worker();
    return nullptr;
}

void start_service_threads()
{
    empty_all_slots();
    // Left at 0, the stamp would lie the machine's whole uptime behind the clock before any input
    // came.
    last_rx_time.store(monotonic_seconds(), std::memory_order_relaxed);
    pthread_t decoder, worker;
    pthread_create(&decoder, nullptr, run_decoder, nullptr);
    pthread_create(&worker, nullptr, run_worker, nullptr);
}

void print_banner(char letter)
{
    char banner[32];
    // n leaves out the terminating null, so that is not sent: numbers 1 and 2 with letter a give
    // 2+5+1+1+1+1+2 = 13 bytes.
    int n = snprintf(banner, sizeof banner, "\r\nKALVO%d %d%c\r\n", BANNER_MAJOR, BANNER_MINOR, letter);
    // A negative n, snprintf's error result, would turn into a huge size_t.
    if (n > 0)
        write_all(banner, size_t(n));
}
