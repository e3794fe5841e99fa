// board.h — a fake board for the real server: the kernel files and register pages it touches,
// as temporary files bound over the real paths in a private mount namespace (host spawn).
//
// The registers live in ordinary files: "gpiomem" is the 4 KiB GPIO page, "mem" a sparse file
// that holds the GPIO and AUX pages at the default peripheral base. The server maps them shared,
// so the test reads and changes the registers with pread/pwrite while it runs.
#pragma once

#include "fake_device_tree.h"
#include "host/peer.h"
#include "host/spawn.h"

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

namespace board_test {

// Byte offsets of the registers in the fake files.
constexpr uint64_t MEM_GPIO_PAGE = 0x20200000;
constexpr uint64_t MEM_AUX_PAGE = 0x20215000;
constexpr uint64_t GPFSEL1 = 0x04;
constexpr uint64_t GPPUD = 0x94;
constexpr uint64_t GPPUDCLK0 = 0x98;
constexpr uint64_t AUX_MU_CNTL = 0x60;
constexpr uint64_t GPIO_PUP_PDN_CNTRL_REG1 = 0xE8;  // BCM2711

// Initial contents of the fake kernel files.
extern const char* const PROC_STAT_TEXT;
extern const char* const MEMINFO_TEXT;
extern const char* const SERIAL_DRIVER_TEXT;  // one port with rx:5000 oe:3, one with rx:0 oe:7
extern const char* const PL011_DRIVER_TEXT;   // one port with rx:800 oe:11

struct board_options {
    std::string tty_name;      // "ttyAMA0", "ttyS0", or "" for a plain pseudo-terminal
    spawn_transport transport = SPAWN_PTY;
    bool gpiomem = true;       // put the fake /dev/gpiomem in place
    bool mem = true;           // put the fake /dev/mem in place
    bool mem_is_directory = false;  // a directory over /dev/mem: it opens, but not read-write
    bool unmappable = false;   // a FIFO over /dev/mem and /dev/gpiomem: opens read-write, no mmap
    // Preload uart_shim into the server (KALVO_UART_SHIM names it): its log, hold file and
    // ranges file are the board's "shim.log", "hold" and "ranges"; settings adds more of its
    // "NAME=value" entries (see uart_shim.c).
    bool uart_shim = false;
    std::vector<std::string> shim_settings = {};
    // A FIFO over /proc/sys/kernel/printk: the server's first step, opening it, blocks until
    // release_start(), so the test knows that what it sent before came before everything else.
    bool hold_start = false;
    // The PL011 driver's file, or none (as on a kernel without that driver). The board's
    // /proc/tty/driver holds this and the 8250 driver's file, nothing of the machine's.
    const char* pl011_driver_text = nullptr;
    // The device tree the server finds the kernel booted with; empty (no nodes), as on a PC,
    // unless given. Never the machine's own.
    fake_tree device_tree = {};
    // The 8250 driver's file: "serial" on the 6.1 kernels, "serial_8250" on current ones.
    const char* serial_driver_name = "serial";
    // More "NAME=value" entries for the server's environment, and its standard error (see
    // spawn_options): what a service manager gives it.
    std::vector<std::string> env = {};
    int stderr_fd = -1;
    bool stderr_on_line = false;
};

struct board {
    board_options options;
    std::string dir;           // holds the fakes; removed by the destructor
    spawn_result spawn;
    peer_connection peer;
    bool attached = false;

    board() = default;
    board(const board&) = delete;
    board& operator=(const board&) = delete;
    ~board();

    std::string path(const char* name) const { return dir + "/" + name; }
    spawned_server& server() { return spawn.server; }

    uint32_t gpio(uint64_t offset) const;        // a GPIO register, from gpiomem or mem by kind
    void set_gpio(uint64_t offset, uint32_t value) const;
    uint32_t aux(uint64_t offset) const;
    void set_aux(uint64_t offset, uint32_t value) const;
    bool pl011 = false;  // registers in gpiomem (else in mem: the mini UART, or a PL011 without gpiomem)

    void write_text(const char* name, const std::string& text) const;
    std::string read_text(const char* name) const;

    // With the shim: from now on the output is held as by a host that keeps RTS off.
    bool hold_output() const;
    // With the shim: the bytes the server reads as "/proc/device-tree/soc/ranges".
    bool set_ranges(const std::vector<uint8_t>& bytes) const;
    // With the shim: the calls it saw, one a line ("tcsetattr 3000000", "tcflush out 1", ...).
    std::vector<std::string> shim_log() const;

    // With hold_start: lets the server go on. The FIFO stays open for reading until the board
    // ends, so the server's write to it never meets a closed pipe.
    bool release_start();
    int start_fifo = -1;
};

// Makes the fakes (registers all 0, kernel files with the texts above).
bool prepare_board(board& b, const board_options& options, std::string& reason);
// Starts the server on them and attaches the peer. A reason that starts with "sandbox: " means
// the private namespace could not be had here, one with "cannot check: " that this build cannot
// have the fake board asked for.
bool launch_board(board& b, std::string& reason);

// Both; skips the calling test when the sandbox or the fake board is not available, fails it on
// other errors.
#define START_BOARD_OR_SKIP(b, ...)                                   \
    do {                                                              \
        std::string start_reason;                                     \
        const board_test::board_options start_options = __VA_ARGS__;  \
        if (!board_test::prepare_board(b, start_options, start_reason) || \
            !board_test::launch_board(b, start_reason)) {             \
            if (start_reason.rfind("sandbox: ", 0) == 0 ||            \
                start_reason.rfind("cannot check: ", 0) == 0)         \
                GTEST_SKIP() << start_reason;                         \
            FAIL() << start_reason;                                   \
        }                                                             \
    } while (0)
#define LAUNCH_BOARD_OR_SKIP(b)                                       \
    do {                                                              \
        std::string start_reason;                                     \
        if (!board_test::launch_board(b, start_reason)) {             \
            if (start_reason.rfind("sandbox: ", 0) == 0 ||            \
                start_reason.rfind("cannot check: ", 0) == 0)         \
                GTEST_SKIP() << start_reason;                         \
            FAIL() << start_reason;                                   \
        }                                                             \
    } while (0)

// The line settings of the server's terminal, read through the pty master.
bool server_termios(board& b, termios& out);

// Waits until the server serves: the bytes it reads before its speed switch are discarded, and
// how long start-up takes depends on the machine (and on a sanitizer runtime). Flushes until one
// is acknowledged, so that no later command can be lost. False when none is within timeout_ms.
bool wait_until_serving(board& b, int timeout_ms);

// Exit of the server within timeout_ms; exited false when it still runs.
exit_result wait_exit(board& b, int timeout_ms);

struct thread_sched {
    pid_t tid = 0;
    std::string name;  // comm
    int policy = -1;
    int rt_priority = -1;
};
// Every thread of a process, from /proc/PID/task/*/stat.
std::vector<thread_sched> process_threads(pid_t pid);

std::string read_file_text(const std::string& path);

// The environment variable, or "".
std::string env_or_empty(const char* name);
// KALVO_FIXTURES/name, or "" when the fixtures are not there.
std::string fixture(const std::string& name);

}  // namespace board_test
