// crc16.h — CRC-16/CCITT-FALSE, the checksum of v5 maps and decoded hunks.
#pragma once

#include <cstddef>
#include <cstdint>

// Polynomial 0x1021, initial value 0xFFFF, MSB first, no final xor.
uint16_t crc16(const uint8_t* data, size_t length);
