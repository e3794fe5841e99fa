// flow_pins.cpp — RTS/CTS pin functions and the mini UART's receive auto flow control.
//
// The UARTs' RTS and CTS are alternate functions of GPIO 16 and 17, so hardware flow control
// needs the pin functions switched in the GPIO block, and on the mini UART its own AUX control
// register too. The PL011 path goes through "/dev/gpiomem", which needs the peripheral base
// only to tell a BCM2711 (another pull-up/down register) from older SoCs, and through the GPIO
// page of "/dev/mem" where the kernel has no "/dev/gpiomem"; the mini UART path maps the GPIO and
// AUX pages of "/dev/mem". Where a device-tree overlay already had the kernel put the PL011's
// pins in CTS0/RTS0 (Debian's own kernels: no "/dev/gpiomem", a strict "/dev/mem"), nothing is
// written at all: the tree the kernel booted with says so. Nothing here stops the program:
// a failure leaves the line without flow control and is reported through hw_status.

#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

uint8_t hw_status = 0;
uint8_t hw_errno = 0;
uint8_t pl011_flow_control = 0;
volatile uint32_t* gpio_regs = nullptr;
volatile uint32_t* aux_regs = nullptr;

namespace {

constexpr size_t REGISTER_PAGE_BYTES = 4096;
constexpr int PUD_SETTLE_SPINS = 1000;
constexpr size_t RANGES_READ_BYTES = 12;

// GPFSEL1 field values: FSEL17 = 010 (alternate function 5, RTS1).
constexpr uint32_t FSEL17_MASK = 0x00E00000;
constexpr uint32_t FSEL17_ALT5 = 0x00400000;

// GPIO_PUP_PDN_CNTRL_REG1 field of GPIO 16: 00 none, 01 pull-up, 10 pull-down.
constexpr uint32_t PUP_PDN_GPIO16_MASK = 0x3;
constexpr uint32_t PUP_PDN_GPIO16_DOWN = 0x2;

// AUX_MU_CNTL_REG: receive auto flow control on, RTS level "4 spaces left" (bits 2, 5:4);
// transmit auto flow control and inverted RTS off (bits 3, 6).
constexpr uint32_t AUX_CNTL_SET = 0x34;
constexpr uint32_t AUX_CNTL_CLEAR = 0x48;

const char* const GPIOMEM_PATH = "/dev/gpiomem";
const char* const MEM_PATH = "/dev/mem";
const char* const RANGES_PATH = "/proc/device-tree/soc/ranges";
// The tree itself; "/proc/device-tree" is only a link to it.
const char* const DEVICE_TREE_PATH = "/sys/firmware/devicetree/base";
const char* const SERIAL_INPUT_LINK = "/proc/self/fd/0";

// brcm,function values are the GPFSEL field codes.
constexpr uint32_t FSEL_CODE_ALT3 = 7;  // CTS0 on GPIO 16, RTS0 on GPIO 17
constexpr uint32_t FSEL_CODE_ALT5 = 2;  // CTS1 on GPIO 16, RTS1 on GPIO 17
constexpr uint32_t CTS_PIN = 16;
constexpr uint32_t RTS_PIN = 17;

constexpr size_t DT_PATH_BYTES = 512;
constexpr size_t DT_PROPERTY_BYTES = 256;  // a pinctrl-0 or a group's pin list: a few cells
constexpr size_t DT_MAX_CELLS = DT_PROPERTY_BYTES / 4;
// Bounds for the phandle search: a board's tree has some hundreds of nodes, four levels deep.
constexpr int DT_SEARCH_DEPTH = 8;
constexpr int DT_SEARCH_NODES = 8192;

uint32_t saved_gpfsel1 = 0;
uint32_t saved_aux_cntl = 0;
uint32_t saved_pup_pdn1 = 0;
bool pup_pdn_saved = false;  // BCM2711: saved_pup_pdn1 holds GPIO 16's pull from before

volatile uint32_t* reg(volatile uint32_t* page, uint32_t offset) { return page + offset / 4; }

void fail(uint8_t status, bool capture_errno)
{
    hw_status = status;
    if (capture_errno)
        hw_errno = uint8_t(errno);
}

// The settle time the manual asks for between pull-up/down control steps; the counter is
// volatile so that the loop is not optimised away.
void settle()
{
    volatile int spins = 0;
    while (spins < PUD_SETTLE_SPINS)
        spins = spins + 1;
}

// A termination signal on this thread restores as soon as gpio_regs is set, so the saved values
// must be in memory before it: the fence keeps the compiler from moving their stores past it.
void publish_gpio(volatile uint32_t* gpio)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gpio_regs = gpio;
}

uint32_t big_endian_word(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t read_peripheral_base()
{
    uint8_t bytes[RANGES_READ_BYTES];
    ssize_t n = -1;
    int fd = open(RANGES_PATH, O_RDONLY);
    if (fd >= 0) {
        n = read(fd, bytes, sizeof bytes);
        close(fd);
    }
    return peripheral_base_from_ranges(bytes, n > 0 ? size_t(n) : 0);
}

// Pull-down on GPIO 16, the CTS input, so that an unconnected CTS does not stop output. The
// BCM2711 holds each pin's pull in a two-bit field; older SoCs take it through the clocked GPPUD
// sequence, whose result cannot be read back (so it is not undone at exit).
void pull_down_cts(volatile uint32_t* gpio, bool bcm2711)
{
    if (bcm2711) {
        volatile uint32_t* pull = reg(gpio, GPIO_PUP_PDN_CNTRL_REG1_OFFSET);
        *pull = (*pull & ~PUP_PDN_GPIO16_MASK) | PUP_PDN_GPIO16_DOWN;
        return;
    }
    *reg(gpio, GPPUD_OFFSET) = 1;
    settle();
    *reg(gpio, GPPUDCLK0_OFFSET) = 1u << 16;
    settle();
    *reg(gpio, GPPUD_OFFSET) = 0;
    *reg(gpio, GPPUDCLK0_OFFSET) = 0;
}

// CTS0 and RTS0 on GPIO 16 and 17 through the mapped GPIO page; status says which device held.
void switch_pl011_pins(volatile uint32_t* gpio, bool bcm2711, uint8_t status)
{
    uint32_t gpfsel1 = *reg(gpio, GPFSEL1_OFFSET);
    saved_gpfsel1 = gpfsel1;
    if (bcm2711) {
        saved_pup_pdn1 = *reg(gpio, GPIO_PUP_PDN_CNTRL_REG1_OFFSET);
        pup_pdn_saved = true;
    }
    publish_gpio(gpio);
    pull_down_cts(gpio, bcm2711);

    // FSEL16 = FSEL17 = 111: alternate function 3, CTS0 and RTS0.
    *reg(gpio, GPFSEL1_OFFSET) = gpfsel1 | FSEL16_17_MASK;
    pl011_flow_control = 1;
    hw_status = status;
    hw_errno = 0;
}

// Kernels without "/dev/gpiomem" (Debian's own for these boards) still let "/dev/mem" map the
// GPIO block when booted with iomem=relaxed. When that fails too, the "/dev/gpiomem" outcome
// stands: it is the PL011's own way, and its errno says what the board lacks.
void set_pl011_pins_through_mem()
{
    uint32_t base = read_peripheral_base();
    int fd = open(MEM_PATH, O_RDWR | O_SYNC);
    if (fd < 0)
        return;
    volatile uint32_t* gpio = map_register_page(fd, uint64_t(base) + GPIO_BLOCK_OFFSET);
    close(fd);
    if (gpio)
        switch_pl011_pins(gpio, base == PERIPHERAL_BASE_BCM2711, HW_PL011_FLOW_MEM);
}

// ---- pins the device tree already set ------------------------------------------------------
//
// The kernel exposes the tree it booted with as directories (nodes) and files (properties, raw
// big-endian bytes). The UART's node is the one that the "serialN" alias of its tty's number
// names, as Debian's kernels number ports (ttyAMA0 is serial0, ttyS1 serial1); a node of the
// other UART kind there (Raspberry Pi OS's trees swap the aliases on boards with a radio) means
// nothing is taken from the tree. The node's pinctrl-0, the "default" state that the kernel
// applied when the driver bound, lists the phandles of pin groups, each with brcm,pins and one
// brcm,function for all or one per pin.

// The whole property, or -1 when it is missing, unreadable or larger than the buffer.
ssize_t read_property(const char* node, const char* name, uint8_t* out, size_t size)
{
    char path[DT_PATH_BYTES];
    if (size_t(snprintf(path, sizeof path, "%s/%s", node, name)) >= sizeof path)
        return -1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t used = 0;
    ssize_t n = 0;
    while (used < size && (n = read(fd, out + used, size - used)) > 0)
        used += size_t(n);
    uint8_t more;
    const bool whole = used < size ? n == 0 : read(fd, &more, 1) == 0;
    if (!whole && n >= 0)
        errno = EFBIG;
    close(fd);
    return whole ? ssize_t(used) : -1;
}

// A string property's first string; false unless it is NUL-terminated and fits.
bool read_string(const char* node, const char* name, char* out, size_t size)
{
    ssize_t n = read_property(node, name, reinterpret_cast<uint8_t*>(out), size);
    return n > 0 && std::memchr(out, '\0', size_t(n)) != nullptr;
}

// A property of 32-bit cells; false unless it holds at least one and whole cells only.
bool read_cells(const char* node, const char* name, uint32_t* cells, size_t& count)
{
    uint8_t bytes[DT_PROPERTY_BYTES];
    ssize_t n = read_property(node, name, bytes, sizeof bytes);
    if (n <= 0 || n % 4 != 0)
        return false;
    count = size_t(n) / 4;
    for (size_t i = 0; i < count; ++i)
        cells[i] = big_endian_word(bytes + 4 * i);
    return true;
}

// Whether a string-list property (NUL-separated) holds want.
bool list_holds(const char* node, const char* name, const char* want)
{
    char list[DT_PROPERTY_BYTES];
    ssize_t n = read_property(node, name, reinterpret_cast<uint8_t*>(list), sizeof list);
    if (n <= 0 || list[n - 1] != '\0')
        return false;
    for (const char* p = list; p < list + n; p += std::strlen(p) + 1)
        if (std::strcmp(p, want) == 0)
            return true;
    return false;
}

// A node without a status is enabled, as the kernel takes it.
bool node_enabled(const char* node)
{
    char status[16];
    ssize_t n = read_property(node, "status", reinterpret_cast<uint8_t*>(status), sizeof status);
    if (n < 0)
        return errno == ENOENT;
    return n > 0 && std::memchr(status, '\0', size_t(n)) &&
           (std::strcmp(status, "okay") == 0 || std::strcmp(status, "ok") == 0);
}

// The tty's number: the digits right after the kind's name in the serial input's path.
int serial_input_number(uint8_t kind)
{
    char name[DT_PATH_BYTES];
    ssize_t n = readlink(SERIAL_INPUT_LINK, name, sizeof name - 1);
    if (n < 1)
        return -1;
    name[n] = '\0';
    const char* prefix = kind == UART_PL011 ? "ttyAMA" : "ttyS";
    const char* at = std::strstr(name, prefix);
    if (!at)
        return -1;
    at += std::strlen(prefix);
    int number = 0;
    if (*at < '0' || *at > '9')
        return -1;
    for (; *at >= '0' && *at <= '9' && number < 1000; ++at)
        number = number * 10 + (*at - '0');
    return *at == '\0' ? number : -1;
}

// The enabled node of the kind's UART that the alias names, in node; an alias that climbs out
// of the tree ("..") names none.
bool find_uart_node(const char* base, uint8_t kind, int number, char* node, size_t size)
{
    char aliases[DT_PATH_BYTES], name[24], target[DT_PATH_BYTES];
    snprintf(aliases, sizeof aliases, "%s/aliases", base);
    snprintf(name, sizeof name, "serial%d", number);
    if (!read_string(aliases, name, target, sizeof target) || target[0] != '/' || std::strstr(target, ".."))
        return false;
    if (size_t(snprintf(node, size, "%s%s", base, target)) >= size)
        return false;
    const char* compatible = kind == UART_PL011 ? "arm,pl011" : "brcm,bcm2835-aux-uart";
    if (!list_holds(node, "compatible", compatible))
        return false;
    if (!node_enabled(node))
        return false;
    // Without a first state named "default" the kernel applies no pins when the driver binds.
    char first_state[16];
    return read_string(node, "pinctrl-names", first_state, sizeof first_state) &&
           std::strcmp(first_state, "default") == 0;
}

// The node whose phandle is wanted, searched depth first from dir; budget bounds the nodes
// visited, so a tree of any shape ends the search.
bool find_phandle(const char* dir, uint32_t wanted, char* out, size_t size, int depth, int& budget)
{
    uint32_t cells[DT_MAX_CELLS];
    size_t count = 0;
    if ((read_cells(dir, "phandle", cells, count) || read_cells(dir, "linux,phandle", cells, count)) &&
        count == 1 && cells[0] == wanted)
        return size_t(snprintf(out, size, "%s", dir)) < size;
    if (depth >= DT_SEARCH_DEPTH)
        return false;
    DIR* listing = opendir(dir);
    if (!listing)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        char child[DT_PATH_BYTES];
        struct stat st {};
        if (size_t(snprintf(child, sizeof child, "%s/%s", dir, entry->d_name)) >= sizeof child ||
            lstat(child, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (--budget < 0 || (found = find_phandle(child, wanted, out, size, depth + 1, budget)))
            break;
    }
    closedir(listing);
    return found;
}

// The function that a pin group gives pin, or -1 when the group leaves it alone or is malformed.
int64_t group_function(const char* group, uint32_t pin)
{
    uint32_t pins[DT_MAX_CELLS], functions[DT_MAX_CELLS];
    size_t pin_count = 0, function_count = 0;
    if (!read_cells(group, "brcm,pins", pins, pin_count) ||
        !read_cells(group, "brcm,function", functions, function_count) ||
        (function_count != 1 && function_count != pin_count))
        return -1;
    for (size_t i = 0; i < pin_count; ++i)
        if (pins[i] == pin)
            return functions[function_count == 1 ? 0 : i];
    return -1;
}

}  // namespace

bool flow_pins_set_by_device_tree(const char* base, uint8_t kind, int number)
{
    if ((kind != UART_PL011 && kind != UART_MINI) || number < 0)
        return false;
    char node[DT_PATH_BYTES];
    uint32_t phandles[DT_MAX_CELLS];
    size_t count = 0;
    if (!find_uart_node(base, kind, number, node, sizeof node) ||
        !read_cells(node, "pinctrl-0", phandles, count))
        return false;
    // The PL011 needs both its CTS and RTS; the mini UART's flow control is on receive only.
    const uint32_t function = kind == UART_PL011 ? FSEL_CODE_ALT3 : FSEL_CODE_ALT5;
    bool rts = false, cts = kind == UART_MINI;
    for (size_t i = 0; i < count; ++i) {
        char group[DT_PATH_BYTES];
        int budget = DT_SEARCH_NODES;
        if (!find_phandle(base, phandles[i], group, sizeof group, 0, budget))
            return false;
        rts = rts || group_function(group, RTS_PIN) == function;
        cts = cts || group_function(group, CTS_PIN) == function;
    }
    return rts && cts;
}

namespace {

bool pins_set_by_booted_tree(uint8_t kind)
{
    return flow_pins_set_by_device_tree(DEVICE_TREE_PATH, kind, serial_input_number(kind));
}

void set_pl011_pins()
{
    // The kernel set them and keeps them: nothing to write, nothing to put back at exit.
    if (pins_set_by_booted_tree(UART_PL011)) {
        pl011_flow_control = 1;
        hw_status = HW_PL011_FLOW_DEVICE_TREE;
        return;
    }
    int fd = open(GPIOMEM_PATH, O_RDWR | O_SYNC);
    if (fd < 0) {
        fail(HW_GPIOMEM_OPEN_FAILED, true);
        return set_pl011_pins_through_mem();
    }
    volatile uint32_t* gpio = map_register_page(fd, 0);
    int map_errno = errno;
    close(fd);
    if (!gpio) {
        errno = map_errno;
        return fail(HW_GPIOMEM_MAP_FAILED, true);
    }
    switch_pl011_pins(gpio, read_peripheral_base() == PERIPHERAL_BASE_BCM2711, HW_PL011_FLOW);
}

// The mini UART's receive auto flow control lives in its AUX control register, which no driver
// switches on: pins that the device tree set give RTS a pin, but nothing drives it. The errno
// of "/dev/mem" stays, as the reason.
void fail_mem(uint8_t status)
{
    fail(status, true);
    if (uart_kind == UART_MINI && pins_set_by_booted_tree(UART_MINI))
        hw_status = HW_MINI_UART_PINS_NO_AUX;
}

void set_mini_uart_pins()
{
    uint32_t base = read_peripheral_base();
    int fd = open(MEM_PATH, O_RDWR | O_SYNC);
    if (fd < 0)
        return fail_mem(HW_MEM_OPEN_FAILED);
    volatile uint32_t* gpio = map_register_page(fd, uint64_t(base) + GPIO_BLOCK_OFFSET);
    volatile uint32_t* aux = gpio ? map_register_page(fd, uint64_t(base) + AUX_BLOCK_OFFSET) : nullptr;
    int map_errno = errno;
    close(fd);
    if (!gpio || !aux) {
        errno = map_errno;
        return fail_mem(HW_MEM_MAP_FAILED);
    }
    if (uart_kind != UART_MINI)
        return fail(HW_UART_UNKNOWN, false);

    aux_regs = aux;
    saved_aux_cntl = *reg(aux, AUX_MU_CNTL_OFFSET);
    saved_gpfsel1 = *reg(gpio, GPFSEL1_OFFSET);
    publish_gpio(gpio);
    hw_status = HW_MINI_UART_FLOW;

    *reg(aux, AUX_MU_CNTL_OFFSET) = (saved_aux_cntl | AUX_CNTL_SET) & ~AUX_CNTL_CLEAR;
    *reg(gpio, GPFSEL1_OFFSET) = (saved_gpfsel1 & ~FSEL17_MASK) | FSEL17_ALT5;
}

}  // namespace

// mmap64: with a 32-bit off_t (32-bit ARM builds) the BCM2711's 0xFE200000 would turn negative.
volatile uint32_t* map_register_page(int fd, uint64_t offset)
{
    void* page = mmap64(nullptr, REGISTER_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off64_t(offset));
    return page == MAP_FAILED ? nullptr : static_cast<volatile uint32_t*>(page);
}

uint32_t peripheral_base_from_ranges(const uint8_t* bytes, size_t n)
{
    if (n < 8)
        return PERIPHERAL_BASE_DEFAULT;
    uint32_t one_cell = big_endian_word(bytes + 4);
    if (one_cell != 0)
        return one_cell;
    // Two parent address cells (BCM2711 and later): the high cell is 0, the base follows.
    uint32_t two_cells = n >= 12 ? big_endian_word(bytes + 8) : 0;
    return two_cells != 0 ? two_cells : PERIPHERAL_BASE_DEFAULT;
}

bool flow_control_pins_set()
{
    return hw_status == HW_MINI_UART_FLOW || hw_status == HW_PL011_FLOW || hw_status == HW_PL011_FLOW_MEM ||
           hw_status == HW_PL011_FLOW_DEVICE_TREE;
}

void setup_flow_control_pins()
{
    if (uart_kind == UART_PL011)
        set_pl011_pins();
    else
        set_mini_uart_pins();
}

// The line settings applied after set-up can reset the mini UART's control register, so the
// same change is made again on its value at that moment.
void reapply_mini_uart_flow()
{
    if (!aux_regs)
        return;
    uint32_t value = *reg(aux_regs, AUX_MU_CNTL_OFFSET);
    *reg(aux_regs, AUX_MU_CNTL_OFFSET) = (value | AUX_CNTL_SET) & ~AUX_CNTL_CLEAR;
}

// Only FSEL16 and FSEL17 (and on the BCM2711 GPIO 16's pull) go back: other pins may have been
// changed by someone else meanwhile. Plain stores of values saved at start-up, so a signal
// handler may run it, even twice.
void restore_flow_control_pins()
{
    if (!gpio_regs)
        return;
    volatile uint32_t* gpfsel1 = reg(gpio_regs, GPFSEL1_OFFSET);
    *gpfsel1 = (*gpfsel1 & ~FSEL16_17_MASK) | (saved_gpfsel1 & FSEL16_17_MASK);
    if (pup_pdn_saved) {
        volatile uint32_t* pull = reg(gpio_regs, GPIO_PUP_PDN_CNTRL_REG1_OFFSET);
        *pull = (*pull & ~PUP_PDN_GPIO16_MASK) | (saved_pup_pdn1 & PUP_PDN_GPIO16_MASK);
    }
    if (aux_regs)
        *reg(aux_regs, AUX_MU_CNTL_OFFSET) = saved_aux_cntl;
}
