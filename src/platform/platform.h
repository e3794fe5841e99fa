// Platform set-up and lifecycle: line settings, UART kind, flow-control pins,
// service threads, inactivity watchdog and the restore at exit.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint8_t UART_MINI = 1;
constexpr uint8_t UART_PL011 = 2;

// Outcome of the flow-control pin set-up (hw_status).
constexpr uint8_t HW_MINI_UART_FLOW = 1;
constexpr uint8_t HW_PL011_FLOW = 2;
constexpr uint8_t HW_MEM_OPEN_FAILED = 10;
constexpr uint8_t HW_MEM_MAP_FAILED = 11;
constexpr uint8_t HW_UART_UNKNOWN = 12;
constexpr uint8_t HW_GPIOMEM_OPEN_FAILED = 13;
constexpr uint8_t HW_GPIOMEM_MAP_FAILED = 14;

extern uint8_t uart_kind;
extern uint8_t hw_status;
extern uint8_t hw_errno;
extern volatile uint32_t* gpio_regs;

// Monotonic whole seconds of the last read that returned data; the watchdog
// ends the process when it falls a minute behind.
extern std::atomic<int64_t> last_rx_time;

// Whole seconds on CLOCK_MONOTONIC.
int64_t monotonic_seconds();

// Start-up steps, in the order main runs them.
void configure_serial_line();
void detect_uart_kind();
void setup_flow_control_pins();
void print_banner(char letter);
void switch_line_speed();
void reapply_mini_uart_flow();
void start_service_threads();

// Puts the saved line settings and pin functions back; safe to run twice and
// from a signal handler.
void restore_hardware();
void restore_flow_control_pins();
