// peer.cpp — one function per host command: send the frame, wait for its answer, serve file
// requests meanwhile.
//
// The server names no request in its answers (only the flush tag comes back),
// so each command expects the next unit to be its own answer and reports
// anything else as PEER_UNEXPECTED, keeping the unit in last_unexpected.

#include "host/peer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int OPEN_RESEND_MS = 1000;
constexpr int OPEN_RESENDS = 2;
constexpr int OPEN_SLICE_MS = 200;  // how often the open looks whether the line was busy

int64_t left_ms(int64_t deadline_us)
{
    return std::max<int64_t>(0, (deadline_us - peer_now_us() + 999) / 1000);
}

peer_status unexpected(peer_connection& peer, peer_unit unit)
{
    peer.last_unexpected = std::move(unit);
    return PEER_UNEXPECTED;
}

}  // namespace

banner_result peer_wait_banner(peer_connection& peer, int timeout_ms, int settle_ms)
{
    banner_result result;
    peer_unit unit;
    result.status = peer_wait_unit(peer, unit, timeout_ms);
    if (result.status != PEER_OK)
        return result;
    if (!decode_banner(unit, result.banner)) {
        result.status = unexpected(peer, std::move(unit));
        return result;
    }
    const int64_t settle_end = peer_now_us() + int64_t(settle_ms) * 1000;
    while (peer_now_us() < settle_end) {
        const peer_status status = peer_pump(peer, int(left_ms(settle_end)));
        if (status != PEER_OK) {
            result.status = status;
            break;
        }
    }
    return result;
}

namespace {

// Waits for the answer to an open, sending the open again while the server
// has sent nothing at all: an open written just as the server flushed its
// input after the speed switch is lost without a trace. The time-out is for
// silence: an open that reads a big image over a slow line keeps the line
// busy with file requests and their answers for as long as it needs.
peer_status wait_open_answer(peer_connection& peer, const std::vector<uint8_t>& open_frame,
                             peer_unit& unit, int silence_ms)
{
    const int64_t sent_at = peer_now_us();
    const uint64_t read_at_send = peer.counters.bytes_read;
    const uint64_t requests_at_send = peer.counters.file_requests;
    // Bytes read, and once the server has asked for some of the file, the answers written.
    auto activity_now = [&peer, requests_at_send] {
        const bool answering = peer.counters.file_requests != requests_at_send;
        return peer.counters.bytes_read + (answering ? peer.counters.bytes_written : 0);
    };
    uint64_t activity = activity_now();
    int64_t last_heard = sent_at;
    int resends = 0;
    for (;;) {
        const uint64_t now_activity = activity_now();
        if (now_activity != activity) {
            activity = now_activity;
            last_heard = peer_now_us();
        }
        const int64_t silence_end = last_heard + int64_t(silence_ms) * 1000;
        if (peer_now_us() >= silence_end)
            return PEER_TIMEOUT;
        const bool may_resend = resends < OPEN_RESENDS && peer.counters.bytes_read == read_at_send;
        const int64_t resend_at = sent_at + int64_t(resends + 1) * OPEN_RESEND_MS * 1000;
        int64_t slice_end = std::min(silence_end, peer_now_us() + int64_t(OPEN_SLICE_MS) * 1000);
        if (may_resend)
            slice_end = std::min(slice_end, resend_at);
        const peer_status status = peer_wait_unit(peer, unit, int(left_ms(slice_end)));
        if (status != PEER_TIMEOUT)
            return status;
        if (may_resend && peer_now_us() >= resend_at && peer.counters.bytes_read == read_at_send) {
            peer_send_encoded(peer, open_frame);
            ++resends;
        }
    }
}

}  // namespace

open_result peer_open_size(peer_connection& peer, uint32_t announced_size, int timeout_ms)
{
    open_result result;
    const uint64_t requests_before = peer.counters.file_requests;
    const uint64_t bytes_before = peer.counters.file_bytes_served;
    const int64_t start = peer_now_us();
    const std::vector<uint8_t> open = encode_open(announced_size);
    peer_send_encoded(peer, open);

    peer_unit unit;
    result.status = wait_open_answer(peer, open, unit, timeout_ms);
    result.elapsed_us = peer_now_us() - start;
    result.file_requests = peer.counters.file_requests - requests_before;
    result.file_bytes = peer.counters.file_bytes_served - bytes_before;
    if (result.status != PEER_OK)
        return result;
    if (unit.kind == UNIT_FRAME && unit.type == MSG_TRACK_LIST) {
        // A list no server sends (no tracks, a flag of 7, an end before its start) is bytes out
        // of step, like a unit that does not parse.
        if (!decode_track_list(unit.payload, result.tracks)) {
            unexpected(peer, std::move(unit));
            result.status = PEER_PROTOCOL_ERROR;
            return result;
        }
        result.opened = true;
        result.payload = std::move(unit.payload);
    } else if (unit.kind == UNIT_FRAME && unit.type == MSG_OPEN_ERROR && unit.payload.size() == 1) {
        result.error_code = unit.payload[0];
        result.payload = std::move(unit.payload);
    } else {
        result.status = unexpected(peer, std::move(unit));
    }
    return result;
}

open_result peer_open(peer_connection& peer, int timeout_ms)
{
    return peer_open_size(peer, uint32_t(peer_image_size(peer)), timeout_ms);
}

sector_reply peer_wait_sector(peer_connection& peer, int timeout_ms)
{
    sector_reply reply;
    peer_unit unit;
    reply.status = peer_wait_unit(peer, unit, timeout_ms);
    if (reply.status != PEER_OK)
        return reply;
    if (unit.kind != UNIT_SECTOR) {
        reply.status = unexpected(peer, std::move(unit));
        return reply;
    }
    reply.status_byte = unit.type;
    reply.time_us = unit.time_us;
    memcpy(reply.data.data(), unit.payload.data(), RAW_SECTOR_BYTES);
    return reply;
}

sector_reply peer_read_sector(peer_connection& peer, int32_t sector, bool gap_fill, int timeout_ms)
{
    peer_send_encoded(peer, encode_read_sector(sector, gap_fill));
    return peer_wait_sector(peer, timeout_ms);
}

peer_status peer_read_sectors(peer_connection& peer, const std::vector<int32_t>& sectors,
                              size_t window, bool gap_fill, int timeout_ms,
                              std::vector<sector_reply>& out)
{
    window = std::max<size_t>(window, 1);
    size_t sent = 0;
    for (size_t received = 0; received < sectors.size(); ++received) {
        for (; sent < sectors.size() && sent - received < window; ++sent)
            peer_send_encoded(peer, encode_read_sector(sectors[sent], gap_fill));
        out.push_back(peer_wait_sector(peer, timeout_ms));
        if (out.back().status != PEER_OK) {
            const peer_status status = out.back().status;
            out.pop_back();
            return status;
        }
    }
    return PEER_OK;
}

flush_result peer_flush(peer_connection& peer, uint8_t tag, int timeout_ms)
{
    flush_result result;
    peer_send_encoded(peer, encode_flush(tag));
    const int64_t deadline = peer_now_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        peer_unit unit;
        result.status = peer_wait_unit(peer, unit, int(left_ms(deadline)));
        if (result.status != PEER_OK)
            return result;
        if (unit.kind == UNIT_FRAME && unit.type == MSG_FLUSH_ACK && unit.payload.size() == 1) {
            result.tag = unit.payload[0];
            return result;
        }
        result.before.push_back(std::move(unit));
    }
}

stats_result peer_stats(peer_connection& peer, int timeout_ms)
{
    stats_result result;
    peer_send_encoded(peer, encode_frame(MSG_STATS, nullptr, 0));
    peer_unit unit;
    result.status = peer_wait_unit(peer, unit, timeout_ms);
    if (result.status != PEER_OK)
        return result;
    if (unit.kind != UNIT_FRAME || unit.type != MSG_STATS_REPLY ||
        unit.payload.size() != STATS_REPLY_BYTES) {
        result.status = unexpected(peer, std::move(unit));
        return result;
    }
    std::copy(unit.payload.begin(), unit.payload.end(), result.raw.begin());
    result.stats = decode_stats(result.raw.data());
    return result;
}

peer_status peer_quit(peer_connection& peer, int timeout_ms)
{
    peer_send_encoded(peer, encode_frame(MSG_QUIT, nullptr, 0));
    return peer_drain_output(peer, timeout_ms);
}
