// sector_assembly.h — the pieces of a sector reply that do not need the
// shared state, exposed for the tests.
#pragma once

#include <cstdint>

constexpr int PREFETCH_DEPTH = 6;

// Writes the mode 1 sync pattern and the BCD address header of sector s over
// sector bytes 0 to 15.
void write_sector_header(uint8_t* sector, int32_t s);

// Copies 2352 bytes of audio, swapping the two bytes of every 16-bit sample.
void copy_audio_swapped(uint8_t* dest, const uint8_t* source);
