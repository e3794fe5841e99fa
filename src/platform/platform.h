// Platform set-up and lifecycle: line settings, UART kind, flow-control pins,
// service threads, inactivity watchdog and the restore at exit.
#pragma once

#include "platform/clock.h"

#include "kalvo_wire.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <termios.h>

// The UART kinds and pin set-up outcomes the statistics report carries (the
// wire library defines them).
constexpr uint8_t UART_MINI = KALVO_UART_MINI;
constexpr uint8_t UART_PL011 = KALVO_UART_PL011;
constexpr uint8_t HW_MINI_UART_FLOW = KALVO_HW_MINI_UART_FLOW;
constexpr uint8_t HW_PL011_FLOW = KALVO_HW_PL011_FLOW;
constexpr uint8_t HW_PL011_FLOW_MEM = KALVO_HW_PL011_FLOW_MEM;
// Pins that the booted device tree holds: nothing written, nothing restored.
constexpr uint8_t HW_PL011_FLOW_DEVICE_TREE = KALVO_HW_PL011_FLOW_DEVICE_TREE;
constexpr uint8_t HW_MEM_OPEN_FAILED = KALVO_HW_MEM_OPEN_FAILED;
constexpr uint8_t HW_MEM_MAP_FAILED = KALVO_HW_MEM_MAP_FAILED;
constexpr uint8_t HW_UART_UNKNOWN = KALVO_HW_UART_UNKNOWN;
constexpr uint8_t HW_GPIOMEM_OPEN_FAILED = KALVO_HW_GPIOMEM_OPEN_FAILED;
constexpr uint8_t HW_GPIOMEM_MAP_FAILED = KALVO_HW_GPIOMEM_MAP_FAILED;
constexpr uint8_t HW_MINI_UART_PINS_NO_AUX = KALVO_HW_MINI_UART_PINS_NO_AUX;

// BCM283x peripheral layout: the GPIO and AUX blocks sit at fixed offsets
// from a base that the device tree gives (older SoCs: the default).
constexpr uint32_t PERIPHERAL_BASE_DEFAULT = 0x20000000;
constexpr uint32_t PERIPHERAL_BASE_BCM2711 = 0xFE000000;  // Pi 4, 400, CM4
constexpr uint32_t GPIO_BLOCK_OFFSET = 0x200000;
constexpr uint32_t AUX_BLOCK_OFFSET = 0x215000;

// Register offsets in bytes within their 4 KiB pages.
constexpr uint32_t GPFSEL1_OFFSET = 0x04;
constexpr uint32_t GPPUD_OFFSET = 0x94;
constexpr uint32_t GPPUDCLK0_OFFSET = 0x98;
// BCM2711 only (it has no GPPUD/GPPUDCLK0): two bits a pin, GPIO 16 in bits 1:0.
constexpr uint32_t GPIO_PUP_PDN_CNTRL_REG1_OFFSET = 0xE8;
constexpr uint32_t AUX_MU_CNTL_OFFSET = 0x60;

// FSEL16 (bits 20:18) and FSEL17 (bits 23:21) of GPFSEL1.
constexpr uint32_t FSEL16_17_MASK = 0x00FC0000;

// Exit statuses of a start-up that cannot give a working server, when a service manager
// started it (run_by_service_manager); elsewhere such a start-up goes on, or ends with 0.
constexpr int EXIT_NO_LINE = 3;    // standard input is no terminal
constexpr int EXIT_NO_PINS = 4;    // a BCM283x UART whose flow-control pins could not be had
constexpr int EXIT_NO_MEMORY = 5;  // the service threads could not be created

constexpr int WATCHDOG_PERIOD_S = 5;
constexpr int64_t RX_IDLE_LIMIT_S = 60;

extern uint8_t uart_kind;
extern uint8_t hw_status;
extern uint8_t hw_errno;
extern uint8_t pl011_flow_control;
extern volatile uint32_t* gpio_regs;
extern volatile uint32_t* aux_regs;

// The serial input's line settings as found at start-up; termios_saved is
// true only when reading them succeeded.
extern termios saved_termios;
extern bool termios_saved;

// The service speed last asked for at the switch, and the speed the driver reported after it
// (0 when the settings could not be read back), in baud.
extern uint32_t line_baud_asked;
extern uint32_t line_baud_read_back;
// The baud rate of a termios speed code; 0 for one not in the table.
uint32_t baud_of_speed(speed_t speed);

// What the memory lock covers, once the service threads started.
enum memory_lock : uint8_t { MEMORY_UNLOCKED, MEMORY_LOCKED_CURRENT, MEMORY_LOCKED_ALL };
extern memory_lock memory_locked;

// Monotonic whole seconds of the last read that returned data; the watchdog
// ends the process when it falls a minute behind. Monotonic, because these
// boards have no RTC and the wall clock jumps when the network sets it. 32 bits: seconds since
// boot fit for 68 years, and ARMv6 has no 64-bit atomics without libatomic.
extern std::atomic<int32_t> last_rx_time;

// Start-up steps, in the order main runs them (the banner, link.h, goes out
// between the pins and the speed switch).
void configure_serial_line();
void detect_uart_kind();
void setup_flow_control_pins();
void switch_line_speed();
void reapply_mini_uart_flow();
// The bodies of the two service threads, which never return: the layers
// above hand them down, so the platform names none of their code.
struct service_threads {
    void (*decoder)();
    void (*worker)();
};
void start_service_threads(const service_threads& bodies);

// Handler of SIGTERM, SIGHUP and SIGINT: restore, then _exit(0).
void on_exit_signal(int signal_number);

// Puts the saved line settings and pin functions back; safe to run twice and
// from a signal handler.
void restore_hardware();
void restore_flow_control_pins();

// Whether the set-up left RTS/CTS working (the banner's 'F', byte 1 of the statistics reply).
bool flow_control_pins_set();

// Whether the device tree under base (the kernel's is "/sys/firmware/devicetree/base") has the
// UART of this kind whose tty number is given, through its "serialN" alias, enabled with its
// default pins holding RTS and CTS (PL011: GPIO 16 and 17 in ALT3) or RTS (mini UART: GPIO 17
// in ALT5). False for a missing or malformed tree.
bool flow_pins_set_by_device_tree(const char* base, uint8_t kind, int number);

// The peripheral base from the first n bytes of the device tree's soc/ranges
// property: the parent address of the first range, in bytes 4..7 with one
// parent address cell, in bytes 8..11 with two (then bytes 4..7 are 0).
// PERIPHERAL_BASE_DEFAULT when neither holds a non-zero word.
uint32_t peripheral_base_from_ranges(const uint8_t* bytes, size_t n);

// A 4 KiB register page of fd at a 64-bit file offset, shared and read-write; null on failure
// (errno as mmap left it).
volatile uint32_t* map_register_page(int fd, uint64_t offset);

// The UART kind that a device path names: "ttyS" anywhere first, then
// "ttyAMA"; 0 for anything else.
uint8_t uart_kind_from_name(const char* name);
