// fake_device_tree.h — a device tree as the kernel exposes it (a directory a node, a file a
// property of raw big-endian bytes), written for the flow-control pins' tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace board_test {

struct fake_property {
    std::string name;
    std::string bytes;
};

struct fake_node {
    std::string path;  // from the tree's root, e.g. "soc/gpio@7e200000/uart0_gpio14"
    std::vector<fake_property> properties;
};

using fake_tree = std::vector<fake_node>;

// Property values: 32-bit cells, big-endian; a list of NUL-terminated strings.
std::string dt_cells(std::initializer_list<uint32_t> cells);
std::string dt_strings(std::initializer_list<const char*> strings);

// Pin function codes as brcm,function holds them.
constexpr uint32_t DT_ALT0 = 4;
constexpr uint32_t DT_ALT3 = 7;
constexpr uint32_t DT_ALT5 = 2;

// A BCM2835 tree as Debian's kernel boots a Zero with: aliases serial0 (the PL011) and serial1
// (the mini UART), both enabled with a "default" pin state, and the pin groups of the upstream
// tree (TX/RX on GPIO 14/15 for either UART, CTS/RTS on 16/17 for either) under the GPIO node.
// pl011_groups and mini_groups name the groups each UART's pinctrl-0 lists, in order.
fake_tree bcm2835_tree(std::initializer_list<const char*> pl011_groups,
                       std::initializer_list<const char*> mini_groups);

// The node of the tree at path (added when missing), to change or add properties.
fake_node& node_of(fake_tree& tree, const std::string& path);
// Sets a property of the node at path, replacing one of the same name.
void set_property(fake_tree& tree, const std::string& path, const std::string& name, const std::string& bytes);
void remove_property(fake_tree& tree, const std::string& path, const std::string& name);

// Writes the tree under dir (which must exist); false on any failed write.
bool write_fake_tree(const std::string& dir, const fake_tree& tree);

// The tree of a flattened device tree (a .dtb, as dtc and fdtoverlay write it), in the same
// form; false when the blob is not one.
bool tree_from_dtb(const std::string& blob, fake_tree& tree);

}  // namespace board_test
