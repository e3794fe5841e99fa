// Wire constants of the serial protocol, shared by the server and the host
// side. Every multi-byte integer on the line is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Host to server (framed: sync, type, length LE16, payload, checksum LE16).
constexpr uint8_t MSG_OPEN = 'O';
constexpr uint8_t MSG_READ_SECTOR = 'S';
constexpr uint8_t MSG_FLUSH = 'X';
constexpr uint8_t MSG_FILE_DATA = 'F';
constexpr uint8_t MSG_STATS = 'P';
constexpr uint8_t MSG_QUIT = 'Q';
// Sector number (s32), then a tag (u8) the reply carries back.
constexpr uint8_t MSG_CHECKED_READ = 'C';

// Server to host (framed: type, length LE16, payload; no sync, no checksum).
constexpr uint8_t MSG_FILE_REQUEST = 'R';
constexpr uint8_t MSG_TRACK_LIST = 'T';
constexpr uint8_t MSG_OPEN_ERROR = 'E';
constexpr uint8_t MSG_FLUSH_ACK = 'x';
constexpr uint8_t MSG_STATS_REPLY = 'p';

// Unframed sector reply: status byte + raw sector.
constexpr uint8_t SECTOR_STATUS_DATA = 0xD1;
constexpr uint8_t SECTOR_STATUS_AUDIO = 0xA1;
constexpr size_t RAW_SECTOR_BYTES = 2352;
constexpr size_t SECTOR_REPLY_BYTES = 2353;
constexpr size_t MODE1_DATA_BYTES = 2048;
// The reply to MSG_CHECKED_READ names its request and carries a CRC-32:
// status, tag, sector (s32), the raw sector, then the CRC-32 (the zlib one)
// of everything before it.
constexpr uint8_t CHECKED_STATUS_DATA = 0xD3;
constexpr uint8_t CHECKED_STATUS_AUDIO = 0xA3;
constexpr size_t CHECKED_HEAD_BYTES = 6;
constexpr size_t CHECKED_REPLY_BYTES = CHECKED_HEAD_BYTES + RAW_SECTOR_BYTES + 4;

constexpr uint8_t FRAME_SYNC = 0x5A;
constexpr size_t MAX_PAYLOAD = 1025;       // inbound payload limit
constexpr size_t MAX_SEND_PAYLOAD = 1024;  // outbound payload limit
constexpr size_t FILE_DATA_MAX = MAX_PAYLOAD - 4;  // data bytes per MSG_FILE_DATA

constexpr size_t STATS_REPLY_BYTES = 31;
constexpr int BANNER_MAJOR = 15;
constexpr int BANNER_MINOR = 3;

// MSG_OPEN_ERROR codes; a chd_error e is sent as OPEN_ERR_CHD_BASE + e.
constexpr uint8_t OPEN_ERR_NOT_CD = 2;
constexpr uint8_t OPEN_ERR_NO_TRACKS = 3;
constexpr uint8_t OPEN_ERR_CHD_BASE = 10;

// Little-endian loads and stores of wire integers.
inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

inline uint32_t load_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

// Sum of the bytes modulo 65536: the inbound frame checksum over type,
// length and payload.
inline uint16_t frame_checksum(const uint8_t* bytes, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += bytes[i];
    return uint16_t(sum);
}
