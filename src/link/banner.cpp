// banner.cpp — the line's first output: the banner, at the speed the line had at start-up,
// naming the protocol version and whether flow control is on the pins.

#include "link/link.h"

#include <cstdio>

// Written without tx_lock: no other thread exists yet.
void print_banner(char letter)
{
    char banner[32];
    int n = snprintf(banner, sizeof banner, "\r\nKALVO%d %d%c\r\n", BANNER_MAJOR, BANNER_MINOR, letter);
    if (n > 0)
        write_all(banner, size_t(n));
}
