// serial_line.cpp — the serial line's settings from start-up to service.
//
// The line is made raw at the speed it had, so that the banner reaches a host still listening at
// that speed; only then does it switch to 3,000,000 baud (2,000,000 where the driver refuses or
// keeps another rate) and drop whatever arrived meanwhile, so the receiver starts on a clean
// input. The settings found at start-up are kept for the restore at exit.

#include "platform/platform.h"

#include <cstring>
#include <unistd.h>

termios saved_termios{};
bool termios_saved = false;
uint8_t uart_kind = 0;
uint32_t line_baud_asked = 0;
uint32_t line_baud_read_back = 0;

namespace {

constexpr size_t DEVICE_NAME_BYTES = 64;
constexpr useconds_t SPEED_SWITCH_PAUSE_US = 3000;

termios working_termios{};

void set_speed(termios* settings, speed_t speed)
{
    cfsetispeed(settings, speed);
    cfsetospeed(settings, speed);
}

// tcsetattr succeeds when any of the changes was made, and serial drivers quietly keep another
// rate when theirs cannot make the one asked for: only reading the settings back tells.
bool apply_speed(speed_t speed)
{
    set_speed(&working_termios, speed);
    line_baud_asked = baud_of_speed(speed);
    line_baud_read_back = 0;
    if (tcsetattr(0, TCSANOW, &working_termios) != 0)
        return false;
    termios in_force{};
    if (tcgetattr(0, &in_force) != 0)
        return false;
    line_baud_read_back = baud_of_speed(cfgetospeed(&in_force));
    return cfgetospeed(&in_force) == speed;
}

}  // namespace

uint32_t baud_of_speed(speed_t speed)
{
    static const struct {
        speed_t code;
        uint32_t baud;
    } speeds[] = {
        {B1200, 1200},       {B2400, 2400},       {B4800, 4800},       {B9600, 9600},
        {B19200, 19200},     {B38400, 38400},     {B57600, 57600},     {B115200, 115200},
        {B230400, 230400},   {B460800, 460800},   {B500000, 500000},   {B921600, 921600},
        {B1000000, 1000000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
        {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const auto& s : speeds)
        if (s.code == speed)
            return s.baud;
    return 0;
}

void configure_serial_line()
{
    if (tcgetattr(0, &saved_termios) == 0)
        termios_saved = true;
    else
        saved_termios = termios{};

    termios raw = saved_termios;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw.c_cflag &= ~tcflag_t(CRTSCTS);
    raw.c_cflag |= CLOCAL | CREAD;
    tcsetattr(0, TCSANOW, &raw);

    working_termios = raw;
    set_speed(&working_termios, B3000000);
}

uint8_t uart_kind_from_name(const char* name)
{
    if (std::strstr(name, "ttyS"))
        return UART_MINI;
    if (std::strstr(name, "ttyAMA"))
        return UART_PL011;
    return 0;
}

void detect_uart_kind()
{
    char name[DEVICE_NAME_BYTES];
    ssize_t n = readlink("/proc/self/fd/0", name, sizeof name - 1);
    if (n < 1)
        return;
    name[n] = '\0';
    uart_kind = uart_kind_from_name(name);
}

void switch_line_speed()
{
    // The banner must leave the UART at the old speed before the speed changes under it.
    tcdrain(1);
    usleep(SPEED_SWITCH_PAUSE_US);
    if (pl011_flow_control)
        working_termios.c_cflag |= CRTSCTS;
    if (!apply_speed(B3000000))
        apply_speed(B2000000);
    tcflush(0, TCIFLUSH);
}
