// sector_convert.h — a raw 2352-byte sector rebuilt from a stored CD frame, by
// track kind: the bytes a kind stores go to their place, and what the image
// left out (sync, header, subheader, EDC, P/Q parity) is generated.
#pragma once

#include "disc/track_table.h"

#include <cstdint>

// Writes the sync pattern and the BCD address header of sector s, with the
// given mode byte, over sector bytes 0 to 15.
void write_sector_header(uint8_t* sector, int32_t s, uint8_t mode = 1);

// Copies 2352 bytes of audio, swapping the two bytes of every 16-bit sample.
void copy_audio_swapped(uint8_t* dest, const uint8_t* source);

// The mode byte of a generated header on a data track of this kind.
uint8_t sector_mode_of(track_kind kind);

// Copies what a frame of this kind stores to its place in a zeroed sector.
// Only this half reads the frame, so it alone needs the hunk slot held.
void place_stored_bytes(uint8_t* sector, const uint8_t* frame, track_kind kind);

// Completes a sector whose stored bytes place_stored_bytes put in place,
// generating what the kind does not store. A raw sector with 0 in byte 1 was
// never a stored data sector (a zero-filled hunk) and gets a header only.
void complete_served_sector(uint8_t* sector, track_kind kind, int32_t s);

// A sector that is not served: zero data, and on a data track the generated
// sync and header.
void complete_unserved_sector(uint8_t* sector, track_kind kind, int32_t s);
