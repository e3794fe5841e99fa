// fake_device_tree.cpp — device trees written as the kernel's sysfs shows them.

#include "fake_device_tree.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace board_test {

namespace {

// Builds device trees in memory as a flat list of nodes, each with a path and raw property bytes,
// and writes them out as directories and files. Properties are encoded by dt_cells and dt_strings
// and stored through set_property, which creates nodes on demand. bcm2835_tree puts these together
// into a small tree with two UARTs and their pin groups, while tree_from_dtb fills the same
// structure from a compiled blob. Either result can be changed further before write_fake_tree puts
// it on disk.
constexpr const char* GPIO_NODE = "soc/gpio@7e200000";
constexpr const char* PL011_NODE = "soc/serial@7e201000";
constexpr const char* MINI_NODE = "soc/serial@7e215040";

// A pin group covers two neighbouring pins, first_pin and the one after it, and both take the same
// function. The phandle is what a UART's pinctrl-0 uses to refer to the group.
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

// Turns group names into the value of pinctrl-0, one cell for each, in the order given:
// uart0_gpio14 and uart0_ctsrts_gpio16 give 00 00 00 21 00 00 00 22. A name not in GROUPS adds
// nothing and raises no error; an empty list gives an empty value.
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

// Device tree cells are big-endian whatever the host is, so the bytes are shifted out from the
// top: 0x22 becomes 00 00 00 22.
std::string dt_cells(std::initializer_list<uint32_t> cells)
{
    std::string bytes;
    for (uint32_t c : cells)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += char((c >> shift) & 0xFF);
    return bytes;
}

// Each string keeps its NUL, the last one too, as in a compiled tree. It is appended as a char
// because a "\0" literal would count as an empty string and add nothing.
std::string dt_strings(std::initializer_list<const char*> strings)
{
    std::string bytes;
    for (const char* s : strings)
        bytes += std::string(s) + '\0';
    return bytes;
}

// Finds a node or appends an empty one. The reference points into the vector, so it holds only
// until another node is added.
fake_node& node_of(fake_tree& tree, const std::string& path)
{
    for (fake_node& n : tree)
        if (n.path == path)
            return n;
    tree.push_back({path, {}});
    return tree.back();
}

// Removing first keeps each name unique within its node; a replaced property moves to the end of
// the list. Names no node yet has are simply added.
void set_property(fake_tree& tree, const std::string& path, const std::string& name, const std::string& bytes)
{
    remove_property(tree, path, name);
    node_of(tree, path).properties.push_back({name, bytes});
}

// Also creates the node when it is absent, since it looks it up through node_of.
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
    // Every group is present in every tree, whether or not a UART uses it. What a caller chooses
    // is only which groups the two pinctrl-0 lists refer to.
    for (const group_row& g : GROUPS) {
        std::string path = GPIO_NODE;
        path.append("/").append(g.name);
        // The row with first_pin 16 gives the cells 16 and 17. The single function cell below then
        // stands for both pins.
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

// Node paths must be relative: joining an absolute path would discard dir. Files already in dir
// stay unless a property of the same name overwrites them.
bool write_fake_tree(const std::string& dir, const fake_tree& tree)
{
    for (const fake_node& n : tree) {
        const std::filesystem::path node = std::filesystem::path(dir) / n.path;
        // The error code is tested, not the return value, which is also false when the directory
        // already exists, as it does for a parent whose child was written first.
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

// The blob's structure block is a stream of big-endian tokens: a node begins with its name
// (NUL-terminated, padded to 4 bytes) and ends with END_NODE; a property holds its length, the
// offset of its name in the strings block, and its value, padded to 4 bytes.
bool tree_from_dtb(const std::string& blob, fake_tree& tree)
{
    constexpr uint32_t FDT_MAGIC = 0xD00DFEED, BEGIN_NODE = 1, END_NODE = 2, PROP = 3, NOP = 4, END = 9;
    // Reads past the end give 0, which is neither the magic nor a known token, so a truncated blob
    // ends in a refusal instead of a stray read.
    auto word = [&](size_t at) -> uint32_t {
        if (at + 4 > blob.size())
            return 0;
        const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + at);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    // Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
    auto padded = [](size_t n) { return (n + 3) & ~size_t(3); };
    // The second header word is the total size. A blob shorter than it claims is refused; extra
    // bytes behind it are accepted.
    if (word(0) != FDT_MAGIC || word(4) > blob.size())
        return false;
    const size_t strings = word(12);
    std::vector<std::string> path;  // the root's name is empty
    auto node_path = [&] {
        std::string joined;
        // Starts at 1 to skip the root's empty name, so the stack "", "soc", "gpio@7e200000" gives
        // soc/gpio@7e200000 without a leading slash, the form node_of expects.
        for (size_t i = 1; i < path.size(); ++i)
            joined.append(i > 1 ? "/" : "").append(path[i]);
        return joined;
    };
    for (size_t at = word(8); at + 4 <= blob.size();) {
        const uint32_t token = word(at);
        at += 4;
        if (token == BEGIN_NODE) {
            const size_t end = blob.find('\0', at);
            if (end == std::string::npos)
                return false;
            path.push_back(blob.substr(at, end - at));
            at = padded(end + 1);
            // Called for its side effect: a node without properties must still appear in the tree.
            node_of(tree, node_path());
        } else if (token == PROP && !path.empty()) {
            const size_t length = word(at), name_at = strings + word(at + 4);
            // Both checks come before any copying. After a refusal, the nodes read so far remain
            // in the caller's tree.
            if (at + 8 + length > blob.size() || name_at >= blob.size())
                return false;
            set_property(tree, node_path(), blob.substr(name_at, blob.find('\0', name_at) - name_at),
                         blob.substr(at + 8, length));
            at = padded(at + 8 + length);
        } else if (token == END_NODE && !path.empty()) {
            path.pop_back();
        } else if (token == END) {
            // A proper end needs every node closed. Running out of bytes before this token is a
            // failure too.
            return path.empty();
        } else if (token != NOP) {
            return false;
        }
    }
    return false;
}

}  // namespace board_test
