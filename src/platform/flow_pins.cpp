// flow_pins.cpp — RTS/CTS pin functions and the mini UART's receive auto flow control.
//
// The UARTs' RTS and CTS are alternate functions of GPIO 16 and 17, so hardware flow control
// needs the pin functions switched in the GPIO block, and on the mini UART its own AUX control
// register too. The PL011 path goes through "/dev/gpiomem", which needs the peripheral base
// only to tell a BCM2711 (another pull-up/down register) from older SoCs, and through the GPIO
// page of "/dev/mem" where the kernel has no "/dev/gpiomem"; the mini UART path maps the GPIO and
// AUX pages of "/dev/mem". Nothing here stops the program:
// a failure leaves the line without flow control and is reported through hw_status.

#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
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

void set_pl011_pins()
{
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

void set_mini_uart_pins()
{
    uint32_t base = read_peripheral_base();
    int fd = open(MEM_PATH, O_RDWR | O_SYNC);
    if (fd < 0)
        return fail(HW_MEM_OPEN_FAILED, true);
    volatile uint32_t* gpio = map_register_page(fd, uint64_t(base) + GPIO_BLOCK_OFFSET);
    volatile uint32_t* aux = gpio ? map_register_page(fd, uint64_t(base) + AUX_BLOCK_OFFSET) : nullptr;
    int map_errno = errno;
    close(fd);
    if (!gpio || !aux) {
        errno = map_errno;
        return fail(HW_MEM_MAP_FAILED, true);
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
