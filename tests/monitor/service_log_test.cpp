// The words of the admin's status and lines, from hand-set snapshots.

#include "monitor/service_log.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(ServiceStatus, SaysWhatTheServerDoes)
{
    const struct {
        status_snapshot snapshot;
        const char* text;
    } cases[] = {
        {{false, 0, 0, {}, 100}, "waiting for a host"},
        {{false, 0, 0, {1, 40}, 100}, "no host for 1 minute (1 silent restart)"},
        {{false, 0, 0, {75, 40}, 4540}, "no host for 75 minutes (75 silent restarts)"},
        {{true, 0, 0, {3, 40}, 400}, "a host is connected, no disc open"},
        {{true, 1, 1, {}, 400}, "serving disc of 1 track, 1 sector served"},
        {{true, 12, 45000, {}, 400}, "serving disc of 12 tracks, 45000 sectors served"},
    };
    for (const auto& c : cases) {
        char text[200];
        status_text(c.snapshot, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(ServiceFaults, NamesOnlyTheCountsThatAreNotZero)
{
    const struct {
        fault_counts counts;
        const char* text;  // null: nothing to say
    } cases[] = {
        {{0, 0, 0, 0, 0}, nullptr},
        {{1, 0, 0, 0, 0}, "1 UART overrun"},
        {{0, 2, 1, 0, 0}, "2 damaged frames, 1 re-request of file data"},
        {{3, 1, 2, 4, 1},
         "3 UART overruns, 1 damaged frame, 2 re-requests of file data, 4 dropped commands, "
         "1 sector not served (zeros sent)"},
    };
    for (const auto& c : cases) {
        char text[200];
        EXPECT_EQ(describe_faults(c.counts, text, sizeof text), c.text != nullptr);
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        }
    }
    // A buffer too small for every count cuts the text, never overruns.
    char small[16];
    EXPECT_TRUE(describe_faults({3, 1, 2, 4, 1}, small, sizeof small));
    EXPECT_EQ(std::string(small), "3 UART overruns");
}

TEST(ServiceFlowControl, EachOutcomeInWords)
{
    const struct {
        uint8_t status;
        uint8_t error;
        bool on;
        const char* text;
    } cases[] = {
        {HW_PL011_FLOW, 0, true, "flow control on: PL011 RTS/CTS on GPIO 17/16, set through /dev/gpiomem"},
        {HW_PL011_FLOW_MEM, 0, true,
         "flow control on: PL011 RTS/CTS on GPIO 17/16, set through /dev/mem (no /dev/gpiomem)"},
        {HW_PL011_FLOW_DEVICE_TREE, 0, true,
         "flow control on: PL011 RTS/CTS on GPIO 17/16, set by the device tree (an overlay)"},
        {HW_MINI_UART_FLOW, 0, true,
         "flow control on: mini UART receive flow control, RTS on GPIO 17, set through /dev/mem"},
        {HW_UART_UNKNOWN, 0, false, "flow control off: not a BCM283x UART, so no pins to set"},
        {HW_MEM_OPEN_FAILED, EACCES, false,
         "flow control off: /dev/mem could not be opened (EACCES: Permission denied)"},
        {HW_MEM_MAP_FAILED, EINVAL, false, "flow control off: /dev/mem could not be mapped (EINVAL: Invalid argument)"},
        {HW_GPIOMEM_OPEN_FAILED, ENOENT, false,
         "flow control off: /dev/gpiomem could not be opened (ENOENT: No such file or directory)"},
        {HW_GPIOMEM_MAP_FAILED, ENODEV, false,
         "flow control off: /dev/gpiomem could not be mapped (ENODEV: No such device)"},
        {HW_MINI_UART_PINS_NO_AUX, EPERM, false,
         "flow control off: mini UART RTS pin set by the device tree, but its receive flow control needs "
         "the AUX register (/dev/mem) (EPERM: Operation not permitted)"},
        {0, 0, false, "flow control off: pin set-up status 0"},
    };
    for (const auto& c : cases) {
        char text[200];
        EXPECT_EQ(describe_flow_control(c.status, c.error, text, sizeof text), c.on) << c.text;
        EXPECT_STREQ(text, c.text);
    }
}

}  // namespace
