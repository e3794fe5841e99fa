// The peripheral base from the device tree's ranges property, the register page mapping at
// that base, and the UART kind from a device path.

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

struct ranges_case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t base;
};

TEST(PeripheralBase, FromRangesBytes)
{
    const ranges_case cases[] = {
        {"missing", {}, 0x20000000},
        {"short", {0x7E, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00}, 0x20000000},
        {"zero word", {0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x20000000},
        {"BCM2835", {0x7E, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, 0x20000000},
        {"BCM2836/7", {0x7E, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00}, 0x3F000000},
        {"one cell, size follows", {0x7E, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
         0x3F000000},
        {"byte order", {0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}, 0x12345678},
        // Two parent address cells (BCM2711): high cell 0, the base in the low cell.
        {"two cells", {0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x00}, 0xFE000000},
        {"two cells, cut short", {0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x00, 0x00},
         0x20000000},
        {"two cells, both zero", {0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         0x20000000},
    };
    for (const ranges_case& c : cases)
        EXPECT_EQ(peripheral_base_from_ranges(c.bytes.data(), c.bytes.size()), c.base) << c.name;
}

// The BCM2711's GPIO page lies above 2 GiB in /dev/mem, past a 32-bit off_t; a sparse file
// stands in for it.
TEST(RegisterPage, MappedAtAFileOffsetAboveTwoGiB)
{
    char path[] = "/tmp/kalvo-regs-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    const uint64_t gpio_page = 0xFE000000ull + GPIO_BLOCK_OFFSET;
    ASSERT_EQ(ftruncate64(fd, off64_t(gpio_page + 4096)), 0);
    const uint32_t before = 0x00240009;
    ASSERT_EQ(pwrite64(fd, &before, 4, off64_t(gpio_page + GPFSEL1_OFFSET)), 4);

    volatile uint32_t* page = map_register_page(fd, gpio_page);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page[GPFSEL1_OFFSET / 4], before);
    page[GPPUD_OFFSET / 4] = 1;
    uint32_t written = 0;
    ASSERT_EQ(pread64(fd, &written, 4, off64_t(gpio_page + GPPUD_OFFSET)), 4);
    EXPECT_EQ(written, 1u) << "shared: stores reach the file";
    close(fd);
}

TEST(UartKind, FromDeviceName)
{
    const struct {
        const char* name;
        uint8_t kind;
    } cases[] = {
        {"/dev/ttyS0", UART_MINI},
        {"/dev/ttyAMA0", UART_PL011},
        {"/dev/ttyAMA10", UART_PL011},
        {"/dev/ttyUSB0", 0},
        {"/dev/pts/3", 0},
        {"/dev/serial0", 0},
        {"", 0},
        {"/tmp/ttyAMA/ttyS1", UART_MINI},  // "ttyS" is looked for first
    };
    for (const auto& c : cases)
        EXPECT_EQ(uart_kind_from_name(c.name), c.kind) << c.name;
}

}  // namespace
