// emulation.cpp — telling an emulated run from a native one.

#include "emulation.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace {

// The error_code overload keeps a missing or unreadable link from throwing; the caller gets ""
// instead.
std::string link_target(const char* path)
{
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    return error ? std::string() : target.string();
}

std::string find_emulator()
{
    const std::string program = link_target("/proc/self/exe");
    const std::string executable = link_target("/proc/thread-self/exe");
    // An unreadable thread link gives "", which counts as no emulator, so the run is taken as
    // native.
    return !executable.empty() && executable != program ? executable : std::string();
}

// Sets the speed on a fresh pseudo-terminal and reads it back.
bool speed_reads_back(speed_t speed)
{
    // O_NOCTTY, here and on the slave, keeps the new pseudo-terminal from becoming the controlling
    // terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return false;
    bool same = false;
    const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    termios tio{};
    if (slave >= 0 && tcgetattr(slave, &tio) == 0 && cfsetospeed(&tio, speed) == 0 &&
        cfsetispeed(&tio, speed) == 0 && tcsetattr(slave, TCSANOW, &tio) == 0) {
        termios back{};
        // tcsetattr reports success when it could make any of the changes, so only a second read
        // into a separate, zeroed struct shows that both speeds really took.
        same = tcgetattr(slave, &back) == 0 && cfgetospeed(&back) == speed &&
               cfgetispeed(&back) == speed;
    }
    if (slave >= 0)
        close(slave);
    close(master);
    return same;
}

}  // namespace

const std::string& emulator_in_use()
{
    // The links are read on the first call only; later calls return the same string, and the
    // reference stays valid until static objects are destroyed at exit.
    static const std::string emulator = find_emulator();
    return emulator;
}

std::string line_speed_gap(speed_t speed)
{
    if (speed_reads_back(speed))
        return "";
    const std::string& emulator = emulator_in_use();
    return (emulator.empty() ? std::string("this system") : emulator) +
           " does not carry this line speed to the terminal and back";
}
