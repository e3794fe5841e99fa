// banner.cpp — the line's first output: the banner, at the speed the line had at start-up,
// naming the protocol version and whether flow control is on the pins.

#include "link/link.h"

// Written without tx_lock: no other thread exists yet.
void print_banner(char letter)
{
    uint8_t banner[KALVO_BANNER_MAX];
    write_all(banner, kalvo_encode_banner(letter, banner, sizeof banner));
}
