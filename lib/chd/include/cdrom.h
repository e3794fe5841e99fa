// CD-ROM sector helpers, the one implementation of EDC and P/Q parity: the CHD
// reader regenerates parity for the CD codecs, the server rebuilds cooked
// sectors with both, and the host's disc model and the test-disc generator
// build full sectors.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CD_SECTOR_BYTES = 2352;
constexpr size_t CD_SUBCODE_BYTES = 96;
constexpr size_t CD_FRAME_BYTES = CD_SECTOR_BYTES + CD_SUBCODE_BYTES;

// The 12-byte sync pattern 00 FF*10 00 that opens every data sector.
extern const uint8_t cdrom_sync_pattern[12];

// Computes P then Q parity over a 2352-byte sector and stores them at bytes
// 2076..2351. A mode byte (15) of 2 reads the header as zero (mode 2 rule).
void cdrom_ecc_generate(uint8_t* sector);

// EDC (CRC-32, reflected 0xD8018001, init 0, no final xor) over length bytes.
uint32_t cdrom_edc(const uint8_t* data, size_t length);
