// sector_assembly.h — the sector command: a 2,353-byte reply cut out of its
// hunk, and the hunks after it asked for ahead.
#pragma once

#include <cstdint>

// Hunks after the one being read among which the first missing one is
// asked for as the prefetch.
constexpr int PREFETCH_DEPTH = 6;

// How a reply goes out: bare (the status byte and the sector), or, as the
// answer to a checked read, naming its request and carrying a CRC-32.
struct reply_form {
    bool checked = false;
    uint8_t tag = 0;
};
inline reply_form reply_naming(uint8_t tag) { return {true, tag}; }

struct disc_state;

// The request worker's handler of a sector command, on the disc state it
// serves from.
void read_sector(disc_state& d, int32_t sector, reply_form form = {});
