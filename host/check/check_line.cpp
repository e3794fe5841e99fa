// check_line.cpp — check-host's end of the serial line: the host's frames in, the board's units out.
//
// The host's bytes are cut into frames with the C codec, as a server cuts them: a frame with a bad
// checksum is dropped whole, a length field over 1,025 starts a hunt for the next sync byte. Each
// fault fails its rule with the bytes as evidence. A frame over the length limit whose checksum
// still holds is a host cutting its answer too coarsely: it fails the cut rule and is handed on,
// so the rest of its answer is judged on its own. Output is queued and written as the line takes
// it, so the checker never stops reading a host that is busy writing.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "check/check_line.h"
#include "check/check_rules.h"
#include "kalvo_wire.h"
#include "host/peer.h"

namespace tool {

namespace {

constexpr size_t READ_CHUNK = 65536;
constexpr size_t FRAME_HEAD = 4;
// An oversized frame is awaited whole only up to this length; beyond it the field is taken for
// noise, as the server takes it.
constexpr size_t OVERSIZED_MAX = 2 * KALVO_MAX_PAYLOAD;

std::string type_text(uint8_t type)
{
    char text[16];
    if (type >= 0x20 && type < 0x7F)
        std::snprintf(text, sizeof text, "'%c'", type);
    else
        std::snprintf(text, sizeof text, "0x%02X", type);
    return text;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

void take(check_line& line, size_t n, host_frame& frame, size_t payload_length)
{
    frame.type = line.in[1];
    frame.payload.assign(line.in.begin() + FRAME_HEAD, line.in.begin() + long(FRAME_HEAD + payload_length));
    frame.time_us = line.last_in_us;
    line.in.erase(line.in.begin(), line.in.begin() + long(n));
}

// The bytes before the next sync byte, which no frame holds.
void drop_stray(check_line& line, rule_book& book)
{
    auto sync = std::find(line.in.begin() + 1, line.in.end(), uint8_t(KALVO_SYNC));
    const size_t n = size_t(sync - line.in.begin());
    rule_fail(book, RULE_FRAMES, std::to_string(n) + " byte(s) outside any frame, the first " +
                                     hex(line.in[0]) + " after " + std::to_string(line.frames) +
                                     " frames");
    line.in.erase(line.in.begin(), sync);
}

enum oversized_outcome { OVERSIZED_WAIT, OVERSIZED_TAKEN, OVERSIZED_DROPPED };

oversized_outcome oversized(check_line& line, rule_book& book, host_frame& frame)
{
    const size_t length = load_le16(line.in.data() + 2);
    if (length <= OVERSIZED_MAX && line.in.size() < length + KALVO_FRAME_OVERHEAD)
        return OVERSIZED_WAIT;
    if (length <= OVERSIZED_MAX &&
        kalvo_checksum(line.in.data() + 1, length + 3) == load_le16(line.in.data() + FRAME_HEAD + length)) {
        rule_fail(book, RULE_CUT, "a frame " + type_text(line.in[1]) + " with a payload of " +
                                      std::to_string(length) + " bytes (" +
                                      std::to_string(length - 4) +
                                      " data bytes; at most 1,025, that is 1,021 data bytes)");
        take(line, length + KALVO_FRAME_OVERHEAD, frame, length);
        ++line.frames;
        return OVERSIZED_TAKEN;
    }
    rule_fail(book, RULE_FRAMES, "a length field of " + std::to_string(length) + " (at most 1,025) after " +
                                     std::to_string(line.frames) + " frames");
    line.in.erase(line.in.begin(), line.in.begin() + long(FRAME_HEAD));
    return OVERSIZED_DROPPED;
}

void damaged(check_line& line, rule_book& book, bool& damaged_data)
{
    const size_t length = load_le16(line.in.data() + 2);
    const size_t n = length + KALVO_FRAME_OVERHEAD;
    const uint16_t sent = load_le16(line.in.data() + FRAME_HEAD + length);
    const uint16_t sum = kalvo_checksum(line.in.data() + 1, length + 3);
    std::string what = "frame " + type_text(line.in[1]) + " of " + std::to_string(length) +
                       " payload bytes";
    if (line.in[1] == KALVO_MSG_FILE_DATA && length >= 4)
        what += " at offset " + std::to_string(load_le32(line.in.data() + FRAME_HEAD));
    rule_fail(book, RULE_CHECKSUM, what + ": checksum " + hex(sent) + ", the bytes sum to " + hex(sum));
    damaged_data = damaged_data || line.in[1] == KALVO_MSG_FILE_DATA;
    ++line.damaged;
    line.in.erase(line.in.begin(), line.in.begin() + long(n));
}

}  // namespace

bool line_next_frame(check_line& line, rule_book& book, host_frame& frame, bool& damaged_data)
{
    while (!line.in.empty()) {
        if (line.in[0] != KALVO_SYNC) {
            drop_stray(line, book);
            continue;
        }
        kalvo_frame f{};
        switch (kalvo_decode_frame(line.in.data(), line.in.size(), &f)) {
        case KALVO_FRAME_INCOMPLETE:
            return false;
        case KALVO_FRAME_BAD_CHECKSUM:
            damaged(line, book, damaged_data);
            continue;
        case KALVO_FRAME_TOO_LONG:
            switch (oversized(line, book, frame)) {
            case OVERSIZED_WAIT: return false;
            case OVERSIZED_TAKEN: return true;
            case OVERSIZED_DROPPED: continue;
            }
            continue;
        case KALVO_FRAME_BAD_SYNC:
            continue;  // not reached: the sync byte was looked at above
        case KALVO_FRAME_OK:
            break;
        }
        ++line.frames;
        rule_ok(book, RULE_CHECKSUM);
        const size_t least = kalvo_inbound_least_payload(f.type);
        if (f.length < least) {
            rule_fail(book, RULE_FRAMES, "a frame " + type_text(f.type) + " with " + std::to_string(f.length) +
                                             " payload bytes (it needs " + std::to_string(least) +
                                             "; the server ignores it)");
            line.in.erase(line.in.begin(), line.in.begin() + long(f.size));
            continue;
        }
        rule_ok(book, RULE_FRAMES);
        take(line, f.size, frame, f.length);
        return true;
    }
    return false;
}

size_t line_discard_input(check_line& line)
{
    const size_t n = line.in.size();
    line.in.clear();
    return n;
}

bool line_pump(check_line& line, int timeout_ms)
{
    if (line.closed)
        return false;
    pollfd fds[2] = {{line.in_fd, POLLIN, 0}, {line.out_fd, POLLOUT, 0}};
    nfds_t count = 1;
    if (!line.out.empty()) {
        if (line.out_fd == line.in_fd)
            fds[0].events |= POLLOUT;
        else
            count = 2;
    }
    int ready = peer_poll(fds, count, int64_t(std::max(timeout_ms, 0)) * 1000);
    if (ready < 0)
        return errno == EINTR;
    const short out_events = count == 2 ? fds[1].revents : fds[0].revents;
    if (!line.out.empty() && (out_events & POLLOUT)) {
        ssize_t n = ::write(line.out_fd, line.out.data(), line.out.size());
        if (n > 0)
            line.out.erase(line.out.begin(), line.out.begin() + n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            line.closed = true;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t buffer[READ_CHUNK];
        ssize_t n = ::read(line.in_fd, buffer, sizeof buffer);
        if (n > 0) {
            line.in.insert(line.in.end(), buffer, buffer + n);
            line.last_in_us = peer_now_us();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            line.closed = true;
        }
    }
    return !line.closed;
}

void line_flush(check_line& line, int timeout_ms)
{
    const int64_t give_up = peer_now_us() + int64_t(timeout_ms) * 1000;
    while (!line.out.empty() && !line.closed && peer_now_us() < give_up) {
        pollfd p = {line.out_fd, POLLOUT, 0};
        if (peer_poll(&p, 1, 10000) <= 0)
            continue;
        ssize_t n = ::write(line.out_fd, line.out.data(), line.out.size());
        if (n > 0)
            line.out.erase(line.out.begin(), line.out.begin() + n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            line.closed = true;
    }
}

void line_send_raw(check_line& line, const uint8_t* bytes, size_t length)
{
    line.out.insert(line.out.end(), bytes, bytes + length);
}

void line_send_banner(check_line& line)
{
    uint8_t text[KALVO_BANNER_MAX];
    line_send_raw(line, text, kalvo_encode_banner('N', text, sizeof text));
}

}  // namespace tool
