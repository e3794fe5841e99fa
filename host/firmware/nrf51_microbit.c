/* nrf51_microbit.c — the reference host on a BBC micro:bit (nRF51822: Cortex-M0, 256 KiB of flash,
 * 16 KiB of RAM), as qemu-system-arm models it.
 *
 * The UART carries the line: its interrupt moves received bytes (the nRF51 holds six) into a
 * ring the host empties, and feeds the next byte from a ring the host fills when the last has
 * left. A full ring leaves the bytes in the UART, whose hardware flow control then holds RTS off
 * until the host has made room (under the emulator the UART then stops taking bytes from its
 * pipe, which does the same). SysTick counts milliseconds. The card, the output and the log are
 * semihost.c's. */
#include "fw.h"

/* ---- Registers ----------------------------------------------------------------------------- */

#define REG(address) (*(volatile uint32_t *)(address))

#define UART0 0x40002000u
#define UART_STARTRX REG(UART0 + 0x000)
#define UART_STARTTX REG(UART0 + 0x008)
#define UART_RXDRDY REG(UART0 + 0x108)
#define UART_TXDRDY REG(UART0 + 0x11C)
#define UART_ERROR REG(UART0 + 0x124)
#define UART_INTENSET REG(UART0 + 0x304)
#define UART_INTENCLR REG(UART0 + 0x308)
#define UART_ENABLE REG(UART0 + 0x500)
#define UART_RXD REG(UART0 + 0x518)
#define UART_TXD REG(UART0 + 0x51C)
#define UART_BAUDRATE REG(UART0 + 0x524)
#define UART_CONFIG REG(UART0 + 0x56C)
#define CONFIG_HWFC 1u
#define INT_RXDRDY (1u << 2)
#define INT_TXDRDY (1u << 7)
#define ENABLE_UART 4u
#define BAUD_1M 0x10000000u /* the fastest the nRF51 names; the emulator does not pace it */
#define UART0_IRQ 2

#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)
#define NVIC_ISER0 REG(0xE000E100u)
#define CPU_HZ 16000000u

/* ---- Rings --------------------------------------------------------------------------------- */

/* Receive: the host must empty it faster than the line fills it; 2 KiB is 6.8 ms at 3,000,000
 * baud. Transmit: one whole file-data frame and a few requests. Powers of two. */
#define RX_RING 2048u
#define TX_RING 2048u

static uint8_t rx_ring[RX_RING], tx_ring[TX_RING];
static volatile uint32_t rx_head, rx_tail, tx_head, tx_tail, rx_holds;
static volatile bool tx_busy, rx_held;
static volatile uint32_t ticks;

/* The last byte has left: the next one, or the end of the chain. */
static void feed_tx(void)
{
    if (!UART_TXDRDY)
        return;
    UART_TXDRDY = 0;
    if (tx_tail != tx_head)
        UART_TXD = tx_ring[tx_tail++ % TX_RING];
    else
        tx_busy = false;
}

void uart0_handler(void)
{
    while (UART_RXDRDY) {
        if (rx_head - rx_tail == RX_RING) { /* full: board_rx takes the rest when it has room */
            UART_INTENCLR = INT_RXDRDY;
            rx_held = true;
            ++rx_holds;
            break;
        }
        UART_RXDRDY = 0; /* before the read: the next byte raises it again */
        rx_ring[rx_head++ % RX_RING] = (uint8_t)UART_RXD;
    }
    UART_ERROR = 0;
    feed_tx();
}

/* qemu 7.2's nRF51 UART raises TXDRDY without its interrupt when the byte had to wait for the
 * emulator's output (a full pipe), so the main loop looks at the event as well, with the
 * interrupt held off. A real nRF51 never needs it; it costs a register read. */
static void kick_tx(void)
{
    __asm__ volatile("cpsid i" ::: "memory");
    feed_tx();
    __asm__ volatile("cpsie i" ::: "memory");
}

void systick_handler(void) { ++ticks; }

uint32_t board_ms(void) { return ticks; }

size_t board_rx(uint8_t *out, size_t n)
{
    size_t i = 0;
    while (i < n && rx_tail != rx_head)
        out[i++] = rx_ring[rx_tail++ % RX_RING];
    if (rx_held && rx_head - rx_tail <= RX_RING / 2) {
        rx_held = false;
        UART_INTENSET = INT_RXDRDY; /* the event still pending raises the interrupt at once */
    }
    return i;
}

uint32_t board_rx_holds(void) { return rx_holds; }

size_t board_tx_room(void)
{
    kick_tx();
    return TX_RING - (tx_head - tx_tail);
}

void board_tx(const uint8_t *bytes, size_t n)
{
    size_t i;
    for (i = 0; i < n; ++i)
        tx_ring[tx_head++ % TX_RING] = bytes[i];
    /* Start the interrupt chain when it has stopped; with interrupts off, the handler cannot
     * end the chain between the test and the first byte. */
    __asm__ volatile("cpsid i" ::: "memory");
    if (!tx_busy && tx_tail != tx_head) {
        tx_busy = true;
        UART_TXD = tx_ring[tx_tail++ % TX_RING];
    }
    __asm__ volatile("cpsie i" ::: "memory");
}

bool board_tx_drained(void)
{
    kick_tx();
    return tx_tail == tx_head && !tx_busy;
}

void board_idle(void) { __asm__ volatile("wfi"); }

void board_init(void)
{
    SYST_RVR = CPU_HZ / 1000 - 1;
    SYST_CVR = 0;
    SYST_CSR = 7; /* processor clock, interrupt, on */
    UART_BAUDRATE = BAUD_1M;
    UART_CONFIG = CONFIG_HWFC;
    UART_ENABLE = ENABLE_UART;
    UART_INTENSET = INT_RXDRDY | INT_TXDRDY;
    UART_STARTRX = 1;
    UART_STARTTX = 1;
    NVIC_ISER0 = 1u << UART0_IRQ;
}

/* ---- Start-up ------------------------------------------------------------------------------ */

extern uint32_t __data_load, __data_start, __data_end, __bss_start, __bss_end, __stack_top;

void reset_handler(void)
{
    uint32_t *from = &__data_load, *to = &__data_start;
    while (to < &__data_end)
        *to++ = *from++;
    for (to = &__bss_start; to < &__bss_end;)
        *to++ = 0;
    firmware_main();
}

static void stop_handler(void) { board_leave(99); }

typedef void (*vector)(void);
__attribute__((section(".vectors"), used)) static const vector vectors[16 + 3] = {
    (vector)(uintptr_t)&__stack_top,
    reset_handler,
    stop_handler, /* NMI */
    stop_handler, /* hard fault */
    0, 0, 0, 0, 0, 0, 0,
    stop_handler, /* SVCall */
    0, 0,
    stop_handler, /* PendSV */
    systick_handler,
    0, 0, /* POWER_CLOCK, RADIO */
    uart0_handler,
};
