// Whether the device tree the kernel booted with already holds the UART's RTS/CTS pins: fake
// trees of both UART kinds, with the pins set, not set, and malformed.

#include "fake_device_tree.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace {

using namespace board_test;

// Checks the yes-or-no answer of flow_pins_set_by_device_tree against trees built in memory and
// written out as directories. Most rows of the table start from one of two base trees, change or
// remove a property, and name the UART kind, the tty number and the expected answer. The loop
// gives each row a fresh temporary directory, asks the question once and removes the directory
// again. A second test builds a tree by hand to check that the search for a phandle is bounded.
const std::string PL011 = "soc/serial@7e201000";
const std::string MINI = "soc/serial@7e215040";
const std::string GPIO = "soc/gpio@7e200000";

// The upstream Zero's tree: the PL011 on TX/RX only, the mini UART likewise.
fake_tree plain() { return bcm2835_tree({"uart0_gpio14"}, {"uart1_gpio14"}); }
// Either UART with its CTS/RTS group added, as the packaged overlays give them.
fake_tree with_flow() { return bcm2835_tree({"uart0_gpio14", "uart0_ctsrts_gpio16"}, {"uart1_gpio14", "uart1_ctsrts_gpio16"}); }

// One row of the table. The tree is held as a function, so it is built only when its row runs. The
// name is printed on failure, as the rows share one loop. The kind and number go to the call
// unchanged, including values that fit no UART, such as kind 0 or number -1.
struct tree_case {
    const char* name;
    std::function<fake_tree()> tree;
    uint8_t kind;
    int number;
    bool set;
};

// Takes the tree by value and returns the altered copy, so calls can be nested or put straight
// into a row. An existing property is replaced, and a node that is not there yet is created.
fake_tree changed(fake_tree tree, const std::string& node, const std::string& property, const std::string& bytes)
{
    set_property(tree, node, property, bytes);
    return tree;
}

// The counterpart of changed() for a missing property. A path that matches no node raises no
// error: it adds an empty node and leaves the property where it was, so a row must spell its path
// exactly.
fake_tree without(fake_tree tree, const std::string& node, const std::string& property)
{
    remove_property(tree, node, property);
    return tree;
}

TEST(DeviceTreePins, ByTreeAndUart)
{
    // A node that the base trees do not have. The lambda below captures this string by reference,
    // so it must outlive the loop that calls it.
    const std::string group = GPIO + "/kalvo_uart0_pins";
    const tree_case cases[] = {
        {"PL011 with its CTS/RTS group", with_flow, UART_PL011, 0, true},
        {"mini UART with its CTS/RTS group", with_flow, UART_MINI, 1, true},
        {"PL011 on TX/RX only", plain, UART_PL011, 0, false},
        {"mini UART on TX/RX only", plain, UART_MINI, 1, false},
        {"the PL011's pins asked for through the mini UART's alias", with_flow, UART_PL011, 1, false},
        {"no alias for the tty's number", with_flow, UART_PL011, 2, false},
        {"no tty number", with_flow, UART_PL011, -1, false},
        {"not a BCM283x UART", with_flow, 0, 0, false},
        // One group for all four pins, one function each, as a single overlay group gives them.
        {"PL011, one group with a function a pin",
         [&] {
             // Starts from the tree without CTS/RTS, so a true answer can come only from the new
             // group. Its four functions pair with its four pins by position: 14 and 15 get ALT0,
             // 16 and 17 get ALT3.
             fake_tree t = changed(plain(), group, "brcm,pins", dt_cells({14, 15, 16, 17}));
             set_property(t, group, "brcm,function", dt_cells({DT_ALT0, DT_ALT0, DT_ALT3, DT_ALT3}));
             // 0x40 is used by no other node: the base tree takes 0x20 to 0x24. The next line
             // replaces the whole pinctrl-0 list, so this group is the only one the PL011 refers
             // to.
             set_property(t, group, "phandle", dt_cells({0x40}));
             return changed(t, PL011, "pinctrl-0", dt_cells({0x40}));
         },
         UART_PL011, 0, true},
        {"PL011 with only RTS", [] { return changed(with_flow(), GPIO + "/uart0_ctsrts_gpio16", "brcm,pins", dt_cells({17})); },
         UART_PL011, 0, false},
        {"mini UART with only RTS", [] { return changed(with_flow(), GPIO + "/uart1_ctsrts_gpio16", "brcm,pins", dt_cells({17})); },
         UART_MINI, 1, true},
        {"PL011 given the mini UART's CTS/RTS group",
         [] { return bcm2835_tree({"uart0_gpio14", "uart1_ctsrts_gpio16"}, {"uart1_gpio14"}); }, UART_PL011, 0, false},
        {"mini UART given the PL011's CTS/RTS group",
         [] { return bcm2835_tree({"uart0_gpio14"}, {"uart1_gpio14", "uart0_ctsrts_gpio16"}); }, UART_MINI, 1, false},
        {"PL011 disabled", [] { return changed(with_flow(), PL011, "status", dt_strings({"disabled"})); }, UART_PL011, 0, false},
        {"PL011 with no status (enabled)", [] { return without(with_flow(), PL011, "status"); }, UART_PL011, 0, true},
        {"first pin state not \"default\"",
         [] { return changed(with_flow(), PL011, "pinctrl-names", dt_strings({"sleep", "default"})); }, UART_PL011, 0, false},
        {"no pinctrl-names", [] { return without(with_flow(), PL011, "pinctrl-names"); }, UART_PL011, 0, false},
        {"alias to a node of the other kind",
         [] { return changed(with_flow(), "aliases", "serial0", dt_strings({"/soc/serial@7e215040"})); }, UART_PL011, 0, false},
        {"alias out of the tree",
         [] { return changed(with_flow(), "aliases", "serial0", dt_strings({"/../../soc/serial@7e201000"})); }, UART_PL011, 0, false},
        {"alias not NUL-terminated",
         [] { return changed(with_flow(), "aliases", "serial0", "/soc/serial@7e201000"); }, UART_PL011, 0, false},
        {"compatible list with the PL011 second",
         [] { return changed(with_flow(), PL011, "compatible", dt_strings({"brcm,bcm2835-pl011", "arm,pl011"})); },
         UART_PL011, 0, true},
        {"pinctrl-0 of part of a cell",
         [] { return changed(with_flow(), PL011, "pinctrl-0", dt_cells({0x21, 0x22}).substr(0, 7)); }, UART_PL011, 0, false},
        {"pinctrl-0 empty", [] { return changed(with_flow(), PL011, "pinctrl-0", ""); }, UART_PL011, 0, false},
        {"a phandle no node has", [] { return changed(with_flow(), PL011, "pinctrl-0", dt_cells({0x21, 0x22, 0x99})); },
         UART_PL011, 0, false},
        {"functions neither one nor one a pin",
         [] { return changed(with_flow(), GPIO + "/uart0_ctsrts_gpio16", "brcm,function", dt_cells({DT_ALT3, DT_ALT3, DT_ALT3})); },
         UART_PL011, 0, false},
        {"group without brcm,function",
         [] { return without(with_flow(), GPIO + "/uart0_ctsrts_gpio16", "brcm,function"); }, UART_PL011, 0, false},
        {"a pin list larger than any group",
         [] {
             // One hundred cells make a 400-byte property. Pins 16 and 17 are among them, with the
             // right function, so the expected false rests on the length of the list and not on a
             // missing pin.
             std::string many;
             for (uint32_t pin = 0; pin < 100; ++pin)
                 many += dt_cells({pin});
             return changed(with_flow(), GPIO + "/uart0_ctsrts_gpio16", "brcm,pins", many);
         },
         UART_PL011, 0, false},
        {"old-style linux,phandle",
         [] {
             // Only the name of the property changes: the value stays 0x22, which the PL011's
             // pinctrl-0 still lists, so the group must be found through the older name.
             fake_tree t = without(with_flow(), GPIO + "/uart0_ctsrts_gpio16", "phandle");
             return changed(t, GPIO + "/uart0_ctsrts_gpio16", "linux,phandle", dt_cells({0x22}));
         },
         UART_PL011, 0, true},
        {"empty tree", [] { return fake_tree{}; }, UART_PL011, 0, false},
    };
    // Failed expectations do not stop the loop, so one run reports every row that gives a wrong
    // answer.
    for (const tree_case& c : cases) {
        // mkdtemp overwrites the X's in place, so this must be a writable array, made anew for
        // each row. A fresh directory also keeps properties of an earlier tree from leaking into
        // the next, since write_fake_tree deletes nothing.
        char dir_template[] = "/tmp/kalvo-dt-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        const std::string dir = dir_template;
        ASSERT_TRUE(write_fake_tree(dir, c.tree())) << c.name;
        EXPECT_EQ(flow_pins_set_by_device_tree(dir.c_str(), c.kind, c.number), c.set) << c.name;
        std::filesystem::remove_all(dir);
    }
    // A missing directory must give a plain false, as on a machine booted without a device tree.
    EXPECT_FALSE(flow_pins_set_by_device_tree("/nonexistent/kalvo-dt", UART_PL011, 0)) << "no tree at all";
}

// A tree whose nodes nest deeper than any board's, or loop back through a link, ends the
// search for a phandle without finding it.
TEST(DeviceTreePins, SearchEndsOnDeepAndLinkedTrees)
{
    char dir_template[] = "/tmp/kalvo-dt-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // The PL011 refers to phandles 0x21 and 0x22. Removing the second from its group leaves a
    // reference that only the deep node below can satisfy.
    fake_tree t = bcm2835_tree({"uart0_gpio14", "uart0_ctsrts_gpio16"}, {});
    remove_property(t, GPIO + "/uart0_ctsrts_gpio16", "phandle");
    // Builds soc/n0/n1/.../n11, twelve levels below soc. Only the last one becomes a node of the
    // tree in memory; the directories between come from write_fake_tree, which creates missing
    // parents.
    std::string deep = "soc";
    for (int i = 0; i < 12; ++i)
        deep += "/n" + std::to_string(i);
    // The deep node is a complete and correct CTS/RTS group: pins 16 and 17, one ALT3 for both. If
    // the search did reach it the answer would be true, so false shows that it stopped before.
    set_property(t, deep, "phandle", dt_cells({0x22}));
    set_property(t, deep, "brcm,pins", dt_cells({16, 17}));
    set_property(t, deep, "brcm,function", dt_cells({DT_ALT3}));
    ASSERT_TRUE(write_fake_tree(dir, t));
    // The link leads from soc back to the top of the tree, so a walk that followed it without a
    // limit would go round through soc/loop/soc/loop. It is made after the tree is written,
    // because fake_tree can describe only directories and property files.
    std::filesystem::create_directory_symlink(dir, dir + "/soc/loop");
    EXPECT_FALSE(flow_pins_set_by_device_tree(dir.c_str(), UART_PL011, 0));
    // remove_all deletes the link itself and does not follow it, so the loop does no harm here.
    std::filesystem::remove_all(dir);
}

}  // namespace
