// fake_device_tree.cpp — device trees written as the kernel's sysfs shows them.

#include "fake_device_tree.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace board_test {

namespace {

constexpr const char* GPIO_NODE = "soc/gpio@7e200000";
constexpr const char* PL011_NODE = "soc/serial@7e201000";
constexpr const char* MINI_NODE = "soc/serial@7e215040";

struct group_row {
    const char* name;
    uint32_t phandle;
    uint32_t first_pin;
    uint32_t function;
};

// Phandles as a compiled tree numbers them: arbitrary but unique.
const group_row GROUPS[] = {
    {"uart0_gpio14", 0x21, 14, DT_ALT0},
    {"uart0_ctsrts_gpio16", 0x22, 16, DT_ALT3},
    {"uart1_gpio14", 0x23, 14, DT_ALT5},
    {"uart1_ctsrts_gpio16", 0x24, 16, DT_ALT5},
};

std::string pinctrl_of(std::initializer_list<const char*> groups)
{
    std::string bytes;
    for (const char* name : groups)
        for (const group_row& g : GROUPS)
            if (std::string(name) == g.name)
                bytes += dt_cells({g.phandle});
    return bytes;
}

}  // namespace

std::string dt_cells(std::initializer_list<uint32_t> cells)
{
    std::string bytes;
    for (uint32_t c : cells)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += char((c >> shift) & 0xFF);
    return bytes;
}

std::string dt_strings(std::initializer_list<const char*> strings)
{
    std::string bytes;
    for (const char* s : strings)
        bytes += std::string(s) + '\0';
    return bytes;
}

fake_node& node_of(fake_tree& tree, const std::string& path)
{
    for (fake_node& n : tree)
        if (n.path == path)
            return n;
    tree.push_back({path, {}});
    return tree.back();
}

void set_property(fake_tree& tree, const std::string& path, const std::string& name, const std::string& bytes)
{
    remove_property(tree, path, name);
    node_of(tree, path).properties.push_back({name, bytes});
}

void remove_property(fake_tree& tree, const std::string& path, const std::string& name)
{
    auto& properties = node_of(tree, path).properties;
    properties.erase(std::remove_if(properties.begin(), properties.end(),
                                    [&](const fake_property& p) { return p.name == name; }),
                     properties.end());
}

fake_tree bcm2835_tree(std::initializer_list<const char*> pl011_groups,
                       std::initializer_list<const char*> mini_groups)
{
    fake_tree tree;
    set_property(tree, "aliases", "serial0", dt_strings({"/soc/serial@7e201000"}));
    set_property(tree, "aliases", "serial1", dt_strings({"/soc/serial@7e215040"}));
    set_property(tree, GPIO_NODE, "compatible", dt_strings({"brcm,bcm2835-gpio"}));
    set_property(tree, GPIO_NODE, "phandle", dt_cells({0x20}));
    for (const group_row& g : GROUPS) {
        std::string path = GPIO_NODE;
        path.append("/").append(g.name);
        set_property(tree, path, "brcm,pins", dt_cells({g.first_pin, g.first_pin + 1}));
        set_property(tree, path, "brcm,function", dt_cells({g.function}));
        set_property(tree, path, "phandle", dt_cells({g.phandle}));
    }
    set_property(tree, PL011_NODE, "compatible", dt_strings({"arm,pl011", "arm,primecell"}));
    set_property(tree, PL011_NODE, "status", dt_strings({"okay"}));
    set_property(tree, PL011_NODE, "pinctrl-names", dt_strings({"default"}));
    set_property(tree, PL011_NODE, "pinctrl-0", pinctrl_of(pl011_groups));
    set_property(tree, MINI_NODE, "compatible", dt_strings({"brcm,bcm2835-aux-uart"}));
    set_property(tree, MINI_NODE, "status", dt_strings({"okay"}));
    set_property(tree, MINI_NODE, "pinctrl-names", dt_strings({"default"}));
    set_property(tree, MINI_NODE, "pinctrl-0", pinctrl_of(mini_groups));
    return tree;
}

bool write_fake_tree(const std::string& dir, const fake_tree& tree)
{
    for (const fake_node& n : tree) {
        const std::filesystem::path node = std::filesystem::path(dir) / n.path;
        std::error_code failed;
        std::filesystem::create_directories(node, failed);
        if (failed)
            return false;
        for (const fake_property& p : n.properties) {
            std::ofstream out(node / p.name, std::ios::binary | std::ios::trunc);
            out << p.bytes;
            if (!out)
                return false;
        }
    }
    return true;
}

}  // namespace board_test
