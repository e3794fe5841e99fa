// The packaged overlays, compiled and applied to a Zero's tree as a user would (dtc, fdtoverlay),
// give the pins that the server recognises; the tree without them gives none.

#include "fake_device_tree.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace board_test;

// The nodes of the upstream Zero's tree that the pins involve, with its own phandles: the
// PL011 on its TX/RX group, the mini UART disabled without pins, a symbol table as Debian's
// trees have.
const char* const ZERO_TREE = R"(/dts-v1/;
/ {
	compatible = "raspberrypi,model-zero", "brcm,bcm2835";
	#address-cells = <1>;
	#size-cells = <1>;
	aliases {
		serial0 = "/soc/serial@7e201000";
		serial1 = "/soc/serial@7e215040";
	};
	soc {
		compatible = "simple-bus";
		#address-cells = <1>;
		#size-cells = <1>;
		gpio: gpio@7e200000 {
			compatible = "brcm,bcm2835-gpio";
			reg = <0x7e200000 0xb4>;
			uart0_gpio14: uart0_gpio14 {
				brcm,pins = <14 15>;
				brcm,function = <4>;
			};
			uart0_ctsrts_gpio16: uart0_ctsrts_gpio16 {
				brcm,pins = <16 17>;
				brcm,function = <7>;
			};
		};
		uart0: serial@7e201000 {
			compatible = "arm,pl011", "arm,primecell";
			reg = <0x7e201000 0x200>;
			pinctrl-names = "default";
			pinctrl-0 = <&uart0_gpio14>;
			status = "okay";
		};
		uart1: serial@7e215040 {
			compatible = "brcm,bcm2835-aux-uart";
			reg = <0x7e215040 0x40>;
			status = "disabled";
		};
	};
};
)";

struct scratch {
    std::string dir;
    scratch()
    {
        char dir_template[] = "/tmp/kalvo-overlay-XXXXXX";
        if (mkdtemp(dir_template))
            dir = dir_template;
    }
    ~scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

bool run(const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; }

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The tree of a blob written out as the kernel shows it, in its own directory under s.
std::string booted_tree(const scratch& s, const std::string& dtb)
{
    const std::string dir = s.path(dtb + ".tree");
    fake_tree tree;
    if (!tree_from_dtb(read_all(s.path(dtb)), tree) || !std::filesystem::create_directory(dir) ||
        !write_fake_tree(dir, tree))
        return "";
    return dir;
}

TEST(PackagedOverlay, AppliedTreeHoldsThePinsTheServerLooksFor)
{
    scratch s;
    ASSERT_FALSE(s.dir.empty());
    {
        std::ofstream out(s.path("zero.dts"));
        out << ZERO_TREE;
    }
    ASSERT_TRUE(run("dtc -@ -q -I dts -O dtb -o " + s.path("zero.dtb") + " " + s.path("zero.dts")));
    const std::string shipped = booted_tree(s, "zero.dtb");
    ASSERT_FALSE(shipped.empty());
    EXPECT_FALSE(flow_pins_set_by_device_tree(shipped.c_str(), UART_PL011, 0)) << "the tree as shipped";
    EXPECT_FALSE(flow_pins_set_by_device_tree(shipped.c_str(), UART_MINI, 1)) << "the tree as shipped";

    const struct {
        const char* overlay;
        uint8_t kind;
        int number;
    } overlays[] = {{"kalvo-pl011-flow", UART_PL011, 0}, {"kalvo-mini-uart-flow", UART_MINI, 1}};
    for (const auto& o : overlays) {
        SCOPED_TRACE(o.overlay);
        const std::string dtbo = s.path(std::string(o.overlay) + ".dtbo");
        const std::string applied = std::string(o.overlay) + ".dtb";
        ASSERT_TRUE(run("dtc -@ -q -I dts -O dtb -o " + dtbo + " " KALVO_PACKAGING_DIR "/" + o.overlay + ".dts"));
        ASSERT_TRUE(run("fdtoverlay -i " + s.path("zero.dtb") + " -o " + s.path(applied) + " " + dtbo));
        const std::string tree = booted_tree(s, applied);
        ASSERT_FALSE(tree.empty());
        EXPECT_TRUE(flow_pins_set_by_device_tree(tree.c_str(), o.kind, o.number));
        // Each overlay gives its own UART's functions only.
        EXPECT_FALSE(flow_pins_set_by_device_tree(tree.c_str(), o.kind == UART_PL011 ? UART_MINI : UART_PL011,
                                                  o.kind == UART_PL011 ? 1 : 0));
    }
}

}  // namespace
