// board.cpp — fake kernel files and register pages for the real server, and readings of it.

#include "board.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace board_test {

const char* const PROC_STAT_TEXT =
    "cpu  100 0 50 800 50 0 0 0 0 0\n"
    "cpu0 100 0 50 800 50 0 0 0 0 0\n"
    "intr 12345\nctxt 999\nbtime 1700000000\nprocesses 100\nprocs_running 1\nprocs_blocked 0\n";
const char* const MEMINFO_TEXT =
    "MemTotal:        1000000 kB\n"
    "MemFree:          600000 kB\n"
    "MemAvailable:     800000 kB\n"
    "Buffers:           10000 kB\n"
    "Cached:           100000 kB\n";
const char* const SERIAL_DRIVER_TEXT =
    "serinfo:1.0 driver revision:\n"
    "0: uart:16550A mmio:0x3F215040 irq:53 tx:1200 rx:5000 oe:3 RTS|CTS|DTR\n"
    "1: uart:unknown port:00000000 irq:0 tx:0 rx:0 oe:7\n";
const char* const PL011_DRIVER_TEXT =
    "serinfo:1.0 driver revision:\n"
    "0: uart:PL011 rev2 mmio:0x3F201000 irq:81 tx:4000 rx:800 oe:11 RTS|CTS|DTR\n";

namespace {

constexpr uint64_t GPIOMEM_BYTES = 4096;
// The AUX page is the last one used, so the file ends at 0x20215000 + 0x1000 = 0x20216000, about
// 514 MiB in length but almost all of it a hole.
constexpr uint64_t MEM_BYTES = MEM_AUX_PAGE + 4096;

// A size of 0 means "as long as the text". Any other size sets the length afterwards, and the
// bytes added read as zero, which is how the registers start at 0.
bool make_file(const std::string& path, const std::string& text, uint64_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check so that an error in flushing the buffer is seen too, and before
    // truncate so that no buffered text is written after the resize.
    out.close();
    if (!out)
        return false;
    return size == 0 || truncate(path.c_str(), off_t(size)) == 0;
}

// Returns 0xDEADBEEF when the file cannot be opened or holds fewer than four bytes at the offset,
// so a failed read shows up as an odd value in the test's comparison instead of a plausible 0.
uint32_t read_word(const std::string& path, uint64_t offset)
{
    uint32_t value = 0xDEADBEEF;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        // A short read may already have overwritten part of value, so the marker is set again.
        if (pread(fd, &value, sizeof value, off_t(offset)) != ssize_t(sizeof value))
            value = 0xDEADBEEF;
        close(fd);
    }
    return value;
}

void write_word(const std::string& path, uint64_t offset, uint32_t value)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = pwrite(fd, &value, sizeof value, off_t(offset));
        close(fd);
    }
}

// No program interpreter: this test, and the server built with it, are static executables,
// which LD_PRELOAD cannot reach.
bool linked_statically()
{
    const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    const unsigned long count = getauxval(AT_PHNUM);
    for (unsigned long i = 0; headers && i < count; ++i)
        if (headers[i].p_type == PT_INTERP)
            return false;
    // Without program headers from the kernel nothing is known, and the answer is false: the
    // caller goes on as for a dynamic executable.
    return headers != nullptr;
}

// The environment that preloads uart_shim with the board's files. A sanitizer runtime would
// refuse to come after a preloaded library; the shim intercepts nothing it needs first.
bool plan_uart_shim(const board& b, std::vector<std::string>& env, std::string& reason)
{
    const std::string shim = env_or_empty("KALVO_UART_SHIM");
    if (shim.empty()) {
        reason = "KALVO_UART_SHIM is not set";
        return false;
    }
    if (linked_statically()) {
        reason = "cannot check: a static server cannot preload the UART shim";
        return false;
    }
    const std::string asan = env_or_empty("ASAN_OPTIONS");
    env = {"LD_PRELOAD=" + shim,
           "KALVO_SHIM_LOG=" + b.path("shim.log"),
           "KALVO_SHIM_HOLD_FILE=" + b.path("hold"),
           "KALVO_SHIM_RANGES=" + b.path("ranges"),
           "ASAN_OPTIONS=" + (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0"};
    env.insert(env.end(), b.options.shim_settings.begin(), b.options.shim_settings.end());
    return true;
}

}  // namespace

board::~board()
{
    // The server goes first, while its files still exist; the directory goes last. Each step also
    // has to cope with a board that was never launched or only half prepared.
    spawn_cleanup(spawn.server);
    if (start_fifo >= 0)
        close(start_fifo);
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

uint32_t board::gpio(uint64_t offset) const
{
    // The gpiomem file is the GPIO page itself, so the offset is used as it is; in mem the page
    // base is added, so GPFSEL1 lies at 0x20200000 + 0x04 = 0x20200004.
    return pl011 ? read_word(path("gpiomem"), offset) : read_word(path("mem"), MEM_GPIO_PAGE + offset);
}

void board::set_gpio(uint64_t offset, uint32_t value) const
{
    if (pl011)
        write_word(path("gpiomem"), offset, value);
    else
        write_word(path("mem"), MEM_GPIO_PAGE + offset, value);
}

uint32_t board::aux(uint64_t offset) const { return read_word(path("mem"), MEM_AUX_PAGE + offset); }

void board::set_aux(uint64_t offset, uint32_t value) const
{
    write_word(path("mem"), MEM_AUX_PAGE + offset, value);
}

// Rewritten in place: the bind over the kernel path follows the inode, not the name.
void board::write_text(const char* name, const std::string& text) const
{
    std::string file = path(name);
    // There is no O_CREAT: the name must be a file that already exists, and for any other name
    // nothing is written.
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
        close(fd);
    }
}

std::string board::read_text(const char* name) const { return read_file_text(path(name)); }

bool board::release_start()
{
    // Non-blocking: a reader's open of a FIFO does not wait for the writer, and it lets the
    // writer's blocked open complete.
    if (start_fifo < 0)
        start_fifo = open(path("printk-fifo").c_str(), O_RDONLY | O_NONBLOCK);
    return start_fifo >= 0;
}

bool board::hold_output() const { return make_file(path("hold"), "", 0); }

bool board::set_ranges(const std::vector<uint8_t>& bytes) const
{
    // Built from the iterator pair so that zero bytes inside the ranges are kept.
    return make_file(path("ranges"), std::string(bytes.begin(), bytes.end()), 0);
}

// A log that does not exist yet gives an empty list, the same as an empty log.
std::vector<std::string> board::shim_log() const
{
    std::vector<std::string> lines;
    std::istringstream text(read_text("shim.log"));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

std::string read_file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool prepare_board(board& b, const board_options& options, std::string& reason)
{
    b.options = options;
    char dir_template[] = "/tmp/kalvo-board-XXXXXX";
    if (!mkdtemp(dir_template)) {
        reason = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    b.dir = dir_template;
    // The PL011 path maps /dev/mem only where there is no /dev/gpiomem.
    b.pl011 = options.tty_name.find("ttyAMA") != std::string::npos && options.gpiomem;
    bool made = make_file(b.path("gpiomem"), "", GPIOMEM_BYTES) && make_file(b.path("mem"), "", MEM_BYTES) &&
                make_file(b.path("stat"), PROC_STAT_TEXT, 0) && make_file(b.path("meminfo"), MEMINFO_TEXT, 0) &&
                mkdir(b.path("tty-driver").c_str(), 0755) == 0 &&
                make_file(b.path("tty-driver/") + options.serial_driver_name, SERIAL_DRIVER_TEXT, 0) &&
                (!options.pl011_driver_text ||
                 make_file(b.path("tty-driver/ttyAMA"), options.pl011_driver_text, 0)) &&
                mkdir(b.path("memdir").c_str(), 0755) == 0 && mkdir(b.path("devicetree").c_str(), 0755) == 0 &&
                write_fake_tree(b.path("devicetree"), options.device_tree) &&
                mkfifo(b.path("fifo").c_str(), 0600) == 0 && mkfifo(b.path("printk-fifo").c_str(), 0600) == 0;
    if (!made)
        reason = "cannot make the fake files in " + b.dir;
    return made;
}

bool launch_board(board& b, std::string& reason)
{
    const board_options& options = b.options;
    spawn_options spawn;
    spawn.server_path = env_or_empty("KALVO_SERVER");
    if (spawn.server_path.empty()) {
        reason = "KALVO_SERVER is not set";
        return false;
    }
    spawn.transport = options.transport;
    spawn.private_dev = true;
    if (options.unmappable) {
        spawn.dev_files.push_back({b.path("fifo"), "gpiomem"});
        spawn.dev_files.push_back({b.path("fifo"), "mem"});
    } else {
        if (options.gpiomem)
            spawn.dev_files.push_back({b.path("gpiomem"), "gpiomem"});
        if (options.mem_is_directory)
            spawn.dev_files.push_back({b.path("memdir"), "mem"});
        else if (options.mem)
            spawn.dev_files.push_back({b.path("mem"), "mem"});
    }
    spawn.binds = {{b.path("stat"), "/proc/stat"},
                   {b.path("meminfo"), "/proc/meminfo"},
                   {b.path("tty-driver"), "/proc/tty/driver"},
                   {b.path("devicetree"), "/sys/firmware/devicetree/base"}};
    if (options.hold_start)
        spawn.binds.push_back({b.path("printk-fifo"), "/proc/sys/kernel/printk"});
    spawn.tty_node_name = options.tty_name;
    if (options.uart_shim && !plan_uart_shim(b, spawn.env, reason))
        return false;
    spawn.env.insert(spawn.env.end(), options.env.begin(), options.env.end());
    spawn.stderr_fd = options.stderr_fd;
    spawn.stderr_on_line = options.stderr_on_line;
    b.spawn = spawn_server(spawn);
    if (!b.spawn.ok) {
        reason = "sandbox: " + b.spawn.error;
        return false;
    }
    if (!peer_attach(b.peer, b.spawn.server.read_fd, b.spawn.server.write_fd)) {
        reason = "peer_attach failed";
        return false;
    }
    b.attached = true;
    return true;
}

// Needs a pseudo-terminal: with SPAWN_PIPES the descriptor is no terminal, tcgetattr fails and the
// result is false.
bool server_termios(board& b, termios& out) { return tcgetattr(b.spawn.server.read_fd, &out) == 0; }

bool wait_until_serving(board& b, int timeout_ms)
{
    const int64_t deadline = peer_now_us() + int64_t(timeout_ms) * 1000;
    // Each attempt lasts at most 100 ms and has its own tag. The tag wraps from 0xFF to 0x00, so
    // it repeats only after 256 attempts, about 25 seconds.
    for (uint8_t tag = 0xC0; peer_now_us() < deadline; ++tag) {
        peer_send_raw(b.peer, encode_flush(tag));
        // Acknowledgements of earlier flushes may come first; only this one's ends the wait, so
        // none is left behind for the test's own commands.
        const int64_t attempt_end = std::min(deadline, peer_now_us() + 100000);
        peer_unit unit;
        while (peer_wait_unit(b.peer, unit, int((attempt_end - peer_now_us()) / 1000)) == PEER_OK)
            if (unit.type == MSG_FLUSH_ACK && unit.payload.size() == 1 && unit.payload[0] == tag)
                return true;
    }
    return false;
}

exit_result wait_exit(board& b, int timeout_ms)
{
    // Keep draining the server's output so that it never blocks writing.
    const int64_t deadline = peer_now_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        // Polled before the deadline is looked at, so even a timeout of 0 reports a server that
        // has already ended.
        exit_result result = wait_server(b.spawn.server, 0);
        if (result.exited || result.signalled || peer_now_us() >= deadline)
            return result;
        // A test may have closed read_fd and set it to -1 to break the output; then there is
        // nothing to drain and the loop just sleeps between polls.
        if (b.attached && b.spawn.server.read_fd >= 0)
            peer_pump(b.peer, 5);
        else
            usleep(5000);
    }
}

std::vector<thread_sched> process_threads(pid_t pid)
{
    std::vector<thread_sched> threads;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task_dir.c_str());
    if (!dir)
        return threads;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(task_dir + "/" + entry->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        // A thread name may itself contain spaces and parentheses, so it runs from the first '('
        // to the last ')': "7 (a) b) S 1" gives "a) b". A thread that ended after it was listed
        // yields an empty line and is skipped.
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        thread_sched t;
        t.tid = pid_t(std::atoi(entry->d_name));
        t.name = line.substr(open + 1, close - open - 1);
        // After the name, fields count from 3 (state); rt_priority is field 40, policy 41.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        for (int number = 3; rest >> field; ++number) {
            if (number == 40)
                t.rt_priority = std::atoi(field.c_str());
            if (number == 41) {
                t.policy = std::atoi(field.c_str());
                break;
            }
        }
        threads.push_back(t);
    }
    closedir(dir);
    return threads;
}

// Unset and set but empty look the same to callers, so launch_board rejects an empty KALVO_SERVER
// as not set.
std::string env_or_empty(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string fixture(const std::string& name)
{
    std::string dir = env_or_empty("KALVO_FIXTURES");
    if (dir.empty())
        return "";
    std::string path = dir + "/" + name;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? path : "";
}

}  // namespace board_test
