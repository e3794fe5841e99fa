// peer.h — the host's commands: each sends its frame and waits for its answer, serving file
// requests meanwhile.
//
// What a tool or a test calls to play a host. The connection and its pump are in peer_pump.h,
// the byte formats in peer_codec.h; both come with this header.
#pragma once

#include "host/peer_pump.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct banner_result {
    peer_status status = PEER_TIMEOUT;
    banner_info banner{};
};
// Waits for the banner, then pumps for settle_ms more: the server discards
// its input until it has switched the line speed.
banner_result peer_wait_banner(peer_connection& peer, int timeout_ms, int settle_ms = 50);

struct open_result {
    peer_status status = PEER_TIMEOUT;
    bool opened = false;        // MSG_TRACK_LIST came (else MSG_OPEN_ERROR)
    uint8_t error_code = 0;     // of MSG_OPEN_ERROR
    std::vector<track_info> tracks;
    std::vector<uint8_t> payload;
    int64_t elapsed_us = 0;
    uint64_t file_requests = 0;  // made during this open
    uint64_t file_bytes = 0;     // served during this open
};
// Announces the size of the loaded image. timeout_ms is the longest silence:
// the open fails with PEER_TIMEOUT once nothing has been read or written for
// that long, however long a busy open takes.
open_result peer_open(peer_connection& peer, int timeout_ms);
open_result peer_open_size(peer_connection& peer, uint32_t announced_size, int timeout_ms);

struct sector_reply {
    peer_status status = PEER_TIMEOUT;
    uint8_t status_byte = 0;  // SECTOR_STATUS_DATA or SECTOR_STATUS_AUDIO
    std::array<uint8_t, RAW_SECTOR_BYTES> data{};
    int64_t time_us = 0;      // arrival
    int64_t asked_us = 0;     // peer_read_checked: when the request that brought it was sent
    size_t asked_log = 0;     // peer_read_checked: the connection's file_request_log size then
};
sector_reply peer_read_sector(peer_connection& peer, int32_t sector, bool gap_fill, int timeout_ms);

// Sends one request per sector, keeping at most window in flight, and
// collects one reply per request in order (timeout_ms per reply). Stops at the
// first failure, whose status it returns; out holds the replies that came.
// Keep window at 7 or less: the server queues 7 commands; beyond them it reads
// on only while it fetches image data, holds 4,096 more and drops the rest.
// With gap_fill, a request that fills a gap has more than one reply; use
// peer_wait_sector for those.
peer_status peer_read_sectors(peer_connection& peer, const std::vector<int32_t>& sectors,
                              size_t window, bool gap_fill, int timeout_ms,
                              std::vector<sector_reply>& out);

// Takes one sector reply (for requests sent by hand, or gap-fill extras).
sector_reply peer_wait_sector(peer_connection& peer, int timeout_ms);

// Reads the sectors with checked reads, at most window in flight, and hands each reply to
// deliver in the order of sectors (index into it; false stops the read). No reply is kept that
// is not proven to answer its request: each names its tag and sector and carries a CRC-32. A
// reply to a later request shows every earlier one unanswered lost, and those are asked again at
// once; after CHECKED_PROBE_MS in which nothing came (nor was any file data sent) while requests
// are in flight, a flush with a fresh tag is sent, and its acknowledgement shows the rest lost.
// Ends with PEER_OK once every sector is delivered; PEER_PROTOCOL_ERROR at a reply whose check
// fails (the stream may be out of step: wait for a quiet line, make sure of the server, and go
// on from delivered); PEER_TIMEOUT after timeout_ms of silence; any other unit is
// PEER_UNEXPECTED. Replies taken beyond delivered are dropped then: they are asked again.
constexpr int CHECKED_PROBE_MS = 2000;
struct checked_read_result {
    peer_status status = PEER_OK;
    size_t delivered = 0;
    uint64_t lost = 0;    // requests found lost and asked again
    uint64_t probes = 0;  // flushes sent after a silence
};
using checked_handler = std::function<bool(size_t index, const sector_reply& reply)>;
checked_read_result peer_read_checked(peer_connection& peer, const std::vector<int32_t>& sectors,
                                      size_t window, int timeout_ms, const checked_handler& deliver);

struct flush_result {
    peer_status status = PEER_TIMEOUT;
    uint8_t tag = 0;
    std::vector<peer_unit> before;  // units that came ahead of the acknowledgement
};
flush_result peer_flush(peer_connection& peer, uint8_t tag, int timeout_ms);
// A tag no flush of this connection has carried lately (0x80 to 0xFF, in turn): its
// acknowledgement is told from a late one of an earlier flush.
uint8_t peer_fresh_flush_tag(peer_connection& peer);

struct stats_result {
    peer_status status = PEER_TIMEOUT;
    std::array<uint8_t, STATS_REPLY_BYTES> raw{};
    server_stats stats{};
};
stats_result peer_stats(peer_connection& peer, int timeout_ms);

// Sends MSG_QUIT and waits until it is written.
peer_status peer_quit(peer_connection& peer, int timeout_ms);
