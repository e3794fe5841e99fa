// peer_pump.cpp — the connection and its pump.
//
// One poll loop does everything: it writes queued bytes as the server's input accepts them,
// reads and parses the server's output, and answers each MSG_FILE_REQUEST from the image. File
// answers are cut into frames lazily, only while little is queued, so a later command or fault
// switch takes effect promptly and a long answer never sits whole in memory; a sector request
// goes ahead of the frames not yet begun. With a baud rate set, line_pacing.h holds both
// directions to what such a line would carry, and each unit moves the moment its last byte would.

#include "host/peer_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>

struct peer_internal {
    unit_parser parser;
    std::deque<peer_unit> units;
    std::vector<uint8_t> out;  // bytes for the server, written from out_head on
    size_t out_head = 0;
    struct queued_unit {
        size_t start;  // in out
        bool file_data;
    };
    std::deque<queued_unit> unit_starts;  // the queued units not yet begun
    std::deque<kalvo_answer> answers;  // file requests still to be cut into frames

    const uint8_t* image = nullptr;
    uint64_t image_size = 0;
    void* mapping = nullptr;
    size_t mapping_size = 0;
    std::vector<uint8_t> owned;

    size_t requests_in_flight = 0;  // sector requests sent and not yet answered (a guess under loss)

    std::mt19937_64 rng{1};
    token_bucket inbound;   // what we may write
    token_bucket outbound;  // what we may read
    bool read_closed = false;
    bool write_closed = false;
    bool io_failed = false;

    ~peer_internal()
    {
        if (mapping)
            munmap(mapping, mapping_size);
    }
};

namespace {

// File answers are cut into frames only while fewer bytes than this wait to be
// written: commands queue behind them, so on a paced line the mark is a couple
// of frames (7 ms at 3 Mbaud), not the tens of milliseconds that would starve
// a pipelined reader.
constexpr size_t OUT_LOW_WATER = 16384;
constexpr size_t OUT_LOW_WATER_PACED = 2 * 1031;
constexpr size_t READ_CHUNK = 65536;
constexpr int64_t WAIT_CALLBACK_US = 100000;

void trace(peer_connection& peer, trace_record record)
{
    if (peer.trace)
        peer.trace(record);
}

void queue_bytes(peer_connection& peer, const uint8_t* bytes, size_t length, bool file_data = false)
{
    peer_internal& in = *peer.internal;
    if (in.out.size() == in.out_head)
        line_start(in.inbound, peer_now_us());  // the wire starts sending now
    in.unit_starts.push_back({in.out.size(), file_data});
    in.out.insert(in.out.end(), bytes, bytes + length);
}

// A sector request goes out before file frames that have not begun: behind two queued frames it
// would wait 7 ms at 3 Mbaud while the server, its data perhaps already in, sat idle. The frame
// being written is finished first, as a UART's driver would, and commands keep their order.
void queue_ahead(peer_connection& peer, const uint8_t* bytes, size_t length)
{
    peer_internal& in = *peer.internal;
    while (!in.unit_starts.empty() && in.unit_starts.front().start < in.out_head)
        in.unit_starts.pop_front();  // begun: nothing goes before them any more
    auto slot = in.unit_starts.end();
    while (slot != in.unit_starts.begin() && std::prev(slot)->file_data)
        --slot;
    if (slot == in.unit_starts.end()) {
        queue_bytes(peer, bytes, length);
        return;
    }
    const size_t at = slot->start;
    in.out.insert(in.out.begin() + ptrdiff_t(at), bytes, bytes + length);
    for (auto later = slot; later != in.unit_starts.end(); ++later)
        later->start += length;
    in.unit_starts.insert(slot, {at, false});
}

void clear_output(peer_internal& in)
{
    in.out.clear();
    in.out_head = 0;
    in.unit_starts.clear();
}

// Bytes the server has written that wait to be read: what its side of the
// wire still has to carry. 0 when the descriptor cannot tell.
double waiting_to_read(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? double(n) : 0;
}

bool read_image(void* context, uint32_t offset, uint8_t* out, size_t n)
{
    const peer_internal& in = *static_cast<const peer_internal*>(context);
    if (uint64_t(offset) + n > in.image_size)
        return false;
    memcpy(out, in.image + offset, n);
    return true;
}

// The next MSG_FILE_DATA frame of an answer, at most room bytes long, with the fault draws applied.
void send_file_piece(peer_connection& peer, kalvo_answer& answer, size_t room)
{
    peer_internal& in = *peer.internal;
    uint8_t frame[KALVO_FRAME_MAX];
    kalvo_answer piece = answer;
    if (room < KALVO_FRAME_MAX)
        piece.end = std::min(piece.end, piece.next + (room - KALVO_FRAME_OVERHEAD - 4));
    const size_t size = kalvo_answer_next(&piece, read_image, &in, frame, sizeof frame);
    answer.next = piece.next;
    if (size == 0) {
        answer.next = answer.end;  // cannot happen while the image lasts; never loop on it
        return;
    }
    const size_t length = size - KALVO_FRAME_OVERHEAD;
    // Described before the damage: the trace names the piece that was meant.
    trace_record record{peer_now_us(), TRACE_TO_SERVER, UNIT_FRAME, MSG_FILE_DATA, length,
                        describe_inbound(MSG_FILE_DATA, frame + 4, length), ""};
    const fault_outcome fault = apply_faults(peer.faults, in.rng, frame, size);
    record.fault = fault_name(fault);
    trace(peer, record);
    if (fault == FAULT_DROPPED) {
        ++peer.counters.frames_dropped;
        return;
    }
    peer.counters.frames_corrupted += fault == FAULT_CORRUPT;
    peer.counters.frames_corrupted_valid += fault == FAULT_CORRUPT_VALID;
    ++peer.counters.frames_sent;
    peer.counters.file_bytes_served += length - 4;
    queue_bytes(peer, frame, size, true);
}

// Room on the inbound wire for the next file frame: while the last sector reply asked for comes
// in, the request that follows it should leave the moment it ends, not a frame later (3.4 ms at
// 3 Mbaud, a line left idle), so a frame then ends with the reply; with too little room for a
// useful frame (0), file data waits until the request is out. KALVO_FRAME_MAX: a whole frame.
size_t frame_room(const peer_connection& peer)
{
    constexpr double SHORTEST_CUT = 64;
    const peer_internal& in = *peer.internal;
    const kalvo_parser& reply = in.parser.state;
    const bool in_reply = reply.expected == KALVO_SECTOR_REPLY_BYTES || reply.expected == KALVO_CHECKED_REPLY_BYTES;
    if (!peer.baud || peer.whole_answers || in.requests_in_flight > 1 || !in_reply || in.outbound.idle)
        return KALVO_FRAME_MAX;
    // Both directions carry bytes at the same rate, so the room is a difference of byte counts.
    const double reply_left = double(reply.expected - reply.fill) - in.outbound.tokens;
    const double ahead = double(in.out.size() - in.out_head) - in.inbound.tokens;
    const double room = reply_left - std::max(ahead, 0.0);
    if (room >= double(KALVO_FRAME_MAX))
        return KALVO_FRAME_MAX;
    return room < SHORTEST_CUT ? 0 : size_t(room);
}

void refill_file_answers(peer_connection& peer)
{
    peer_internal& in = *peer.internal;
    if (peer.faults.silent) {
        in.answers.clear();
        return;
    }
    const size_t low_water = peer.whole_answers ? SIZE_MAX : peer.baud ? OUT_LOW_WATER_PACED : OUT_LOW_WATER;
    while (!in.answers.empty() && in.out.size() - in.out_head < low_water) {
        const size_t room = frame_room(peer);
        if (room == 0)
            break;
        send_file_piece(peer, in.answers.front(), room);
        if (kalvo_answer_done(&in.answers.front()))
            in.answers.pop_front();
    }
}

void accept_file_request(peer_connection& peer, const peer_unit& unit)
{
    peer_internal& in = *peer.internal;
    file_range range;
    if (!decode_file_request(unit.payload, range))
        return;
    ++peer.counters.file_requests;
    peer.file_request_log.push_back({range, unit.time_us});
    if (peer.faults.silent)
        return;
    // Only what the image holds can be served; the server never asks beyond it.
    kalvo_answer answer;
    kalvo_answer_begin(&answer, range, in.image_size);
    if (!kalvo_answer_done(&answer))
        in.answers.push_back(answer);
}

void take_units(peer_connection& peer, std::vector<peer_unit>& parsed)
{
    peer_internal& in = *peer.internal;
    for (peer_unit& unit : parsed) {
        ++peer.counters.units_received;
        ++peer.counters.units_by_type[unit.kind == UNIT_BANNER ? 0 : unit.type];
        if (peer.trace) {
            const size_t length = unit.payload.size();
            trace(peer, {unit.time_us, TRACE_FROM_SERVER, unit.kind, unit.type, length,
                         describe_outbound(unit), ""});
        }
        if ((unit.kind == UNIT_SECTOR || unit.kind == UNIT_CHECKED) && in.requests_in_flight > 0)
            --in.requests_in_flight;
        const bool request = unit.kind == UNIT_FRAME && unit.type == MSG_FILE_REQUEST;
        if (request)
            accept_file_request(peer, unit);
        if (!request || peer.report_file_requests)
            in.units.push_back(std::move(unit));
    }
    parsed.clear();
}

void do_write(peer_connection& peer)
{
    peer_internal& in = *peer.internal;
    size_t n = in.out.size() - in.out_head;
    if (peer.baud)
        n = std::min(n, size_t(in.inbound.tokens));
    const ssize_t r = write(peer.write_fd, in.out.data() + in.out_head, n);
    if (r < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        // The server is gone: what it will never read is discarded.
        in.write_closed = true;
        clear_output(in);
        in.answers.clear();
        return;
    }
    in.out_head += size_t(r);
    peer.counters.bytes_written += size_t(r);
    if (peer.baud) {
        in.inbound.tokens -= double(r);
        in.inbound.queued = double(in.out.size() - in.out_head);
    }
    if (in.out_head == in.out.size() || in.out_head > (1u << 20)) {
        in.out.erase(in.out.begin(), in.out.begin() + ptrdiff_t(in.out_head));
        while (!in.unit_starts.empty() && in.unit_starts.front().start < in.out_head)
            in.unit_starts.pop_front();
        for (peer_internal::queued_unit& unit : in.unit_starts)
            unit.start -= in.out_head;
        in.out_head = 0;
    }
}

void do_read(peer_connection& peer)
{
    peer_internal& in = *peer.internal;
    static thread_local std::vector<uint8_t> buffer(READ_CHUNK);
    if (peer.baud && in.outbound.idle) {
        // The first byte after an idle gap: the wire starts carrying it now.
        in.outbound.idle = false;
        line_start(in.outbound, peer_now_us());
        in.outbound.queued = waiting_to_read(peer.read_fd);
        return;
    }
    size_t n = READ_CHUNK;
    if (peer.baud)
        n = std::min(n, size_t(in.outbound.tokens));
    const ssize_t r = read(peer.read_fd, buffer.data(), n);
    if (r < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        in.read_closed = true;  // a pty master reads EIO once the slave is gone
        return;
    }
    if (r == 0) {
        in.read_closed = true;
        return;
    }
    peer.counters.bytes_read += size_t(r);
    if (peer.on_bytes)
        peer.on_bytes(buffer.data(), size_t(r));
    if (peer.baud) {
        in.outbound.tokens -= double(r);
        in.outbound.queued = waiting_to_read(peer.read_fd);
        in.outbound.idle = in.outbound.queued == 0;
    }
    std::vector<peer_unit> parsed;
    parse_units(in.parser, buffer.data(), size_t(r), parsed, peer_now_us());
    take_units(peer, parsed);
}

// Bytes that end the unit the parser has begun or, between units, a file request frame (the
// shortest unit that needs an answer): the pump reads up to there as soon as the wire carries it.
double unit_bytes_left(const unit_parser& parser)
{
    constexpr size_t FRAME_HEAD = 3;  // type, length
    constexpr size_t FILE_REQUEST_UNIT = FRAME_HEAD + 8;
    const kalvo_parser& state = parser.state;
    if (state.expected > state.fill)
        return double(state.expected - state.fill);
    if (state.fill == 0)
        return double(FILE_REQUEST_UNIT);
    return state.fill < FRAME_HEAD ? double(FRAME_HEAD - state.fill) : 1;  // a head, or a banner
}

// Bytes from out_head to the end of the unit being written.
double unit_bytes_to_write(const peer_internal& in)
{
    for (const peer_internal::queued_unit& unit : in.unit_starts)
        if (unit.start > in.out_head)
            return double(unit.start - in.out_head);
    return double(in.out.size() - in.out_head);
}

// Holds the writes and reads a line of peer.baud would not carry yet; returns how long until it
// does (-1: nothing is held).
int64_t pace(peer_connection& peer, bool have_output, bool& may_write, bool& may_read)
{
    peer_internal& in = *peer.internal;
    const int64_t now = peer_now_us();
    line_refill(in.inbound, peer.baud, now);
    line_refill(in.outbound, peer.baud, now);
    int64_t wait_us = -1;
    const int64_t write_wait =
        line_write_wait_us(in.inbound, peer.baud, double(in.out.size() - in.out_head), unit_bytes_to_write(in));
    if (have_output && write_wait > 0) {
        may_write = false;
        wait_us = write_wait;
    }
    const int64_t read_wait = line_read_wait_us(in.outbound, peer.baud, unit_bytes_left(in.parser));
    if (may_read && read_wait > 0) {
        may_read = false;
        wait_us = wait_us < 0 ? read_wait : std::min(wait_us, read_wait);
    }
    return wait_us;
}

// Waits up to wait_us for the descriptors to allow what the pump may do, then does it. False when
// poll itself failed.
bool poll_and_move(peer_connection& peer, bool may_read, bool may_write, int64_t wait_us)
{
    pollfd fds[2]{};
    nfds_t count = 0;
    int read_slot = -1, write_slot = -1;
    if (may_read) {
        fds[count] = {peer.read_fd, POLLIN, 0};
        read_slot = int(count++);
    }
    if (may_write) {
        if (read_slot >= 0 && peer.write_fd == peer.read_fd) {
            fds[read_slot].events |= POLLOUT;
            write_slot = read_slot;
        } else {
            fds[count] = {peer.write_fd, POLLOUT, 0};
            write_slot = int(count++);
        }
    }
    if (peer_poll(fds, count, wait_us) < 0) {
        if (errno == EINTR)
            return true;
        peer.internal->io_failed = true;
        return false;
    }
    if (write_slot >= 0 && (fds[write_slot].revents & (POLLOUT | POLLERR | POLLHUP)))
        do_write(peer);
    if (read_slot >= 0 && (fds[read_slot].revents & (POLLIN | POLLERR | POLLHUP)))
        do_read(peer);
    return true;
}

}  // namespace

const char* peer_status_name(peer_status status)
{
    switch (status) {
    case PEER_OK: return "ok";
    case PEER_TIMEOUT: return "timeout";
    case PEER_CLOSED: return "closed";
    case PEER_PROTOCOL_ERROR: return "protocol error";
    case PEER_IO_ERROR: return "i/o error";
    case PEER_UNEXPECTED: return "unexpected unit";
    }
    return "?";
}

peer_connection::peer_connection() : internal(std::make_unique<peer_internal>()) {}
peer_connection::~peer_connection() = default;
peer_connection::peer_connection(peer_connection&&) noexcept = default;
peer_connection& peer_connection::operator=(peer_connection&&) noexcept = default;

bool peer_attach(peer_connection& peer, int read_fd, int write_fd)
{
    signal(SIGPIPE, SIG_IGN);  // a vanished server shows as EPIPE, not a dead host
    for (int fd : {read_fd, write_fd}) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
            return false;
        termios tio{};
        if (tcgetattr(fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
    }
    peer.read_fd = read_fd;
    peer.write_fd = write_fd;
    peer_internal& in = *peer.internal;
    in.rng.seed(peer.seed);
    const int64_t now = peer_now_us();
    in.inbound = line_bucket(LINE_INBOUND_BURST, now);
    in.outbound = line_bucket(LINE_OUTBOUND_BURST, now);
    return true;
}

bool peer_load_image(peer_connection& peer, const std::string& path, std::string* error)
{
    peer_internal& in = *peer.internal;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (error)
            *error = path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    void* map = st.st_size ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    close(fd);
    if (map == MAP_FAILED) {
        if (error)
            *error = path + ": mmap: " + strerror(errno);
        return false;
    }
    if (in.mapping)
        munmap(in.mapping, in.mapping_size);
    in.owned.clear();
    in.mapping = map;
    in.mapping_size = size_t(st.st_size);
    in.image = static_cast<const uint8_t*>(map);
    in.image_size = uint64_t(st.st_size);
    in.answers.clear();  // cut from the previous image, perhaps past this one's end
    return true;
}

void peer_set_image(peer_connection& peer, std::vector<uint8_t> bytes)
{
    peer_internal& in = *peer.internal;
    if (in.mapping)
        munmap(in.mapping, in.mapping_size);
    in.mapping = nullptr;
    in.owned = std::move(bytes);
    in.image = in.owned.data();
    in.image_size = in.owned.size();
    in.answers.clear();  // cut from the previous image, perhaps past this one's end
}

uint64_t peer_image_size(const peer_connection& peer)
{
    return peer.internal->image_size;
}

peer_status peer_pump(peer_connection& peer, int timeout_ms)
{
    peer_internal& in = *peer.internal;
    if (in.io_failed)
        return PEER_IO_ERROR;
    refill_file_answers(peer);
    int64_t token_wait_us = -1;
    const bool have_output = !in.write_closed && in.out.size() > in.out_head;
    bool may_write = have_output;
    bool may_read = !in.read_closed;
    // A simple host reads nothing while it writes an answer; the wire still
    // carries the server's bytes into its driver meanwhile.
    const bool holding_reads = peer.whole_answers && have_output;
    if (holding_reads && (!peer.baud || !in.outbound.idle)) {
        may_read = false;
        if (peer.baud)
            in.outbound.queued = waiting_to_read(peer.read_fd);
    }
    if (peer.baud)
        token_wait_us = pace(peer, have_output, may_write, may_read);
    if (in.read_closed && !may_write && token_wait_us < 0)
        return PEER_CLOSED;

    int64_t wait_us = int64_t(std::max(timeout_ms, 0)) * 1000;
    if (token_wait_us >= 0)
        wait_us = std::min(wait_us, token_wait_us);
    if (!poll_and_move(peer, may_read, may_write, wait_us))
        return PEER_IO_ERROR;
    if (in.parser.failed)
        return PEER_PROTOCOL_ERROR;
    return PEER_OK;
}

peer_status peer_wait_unit(peer_connection& peer, peer_unit& out, int timeout_ms)
{
    peer_internal& in = *peer.internal;
    const int64_t deadline = peer_now_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        if (!in.units.empty()) {
            out = std::move(in.units.front());
            in.units.pop_front();
            return PEER_OK;
        }
        if (in.parser.failed)
            return PEER_PROTOCOL_ERROR;
        const int64_t left = deadline - peer_now_us();
        if (left <= 0)
            return PEER_TIMEOUT;
        const int64_t slice = peer.on_wait ? std::min<int64_t>(left, WAIT_CALLBACK_US) : left;
        const peer_status status = peer_pump(peer, int((slice + 999) / 1000));
        if (peer.on_wait)
            peer.on_wait();
        if (status != PEER_OK && in.units.empty())
            return status;
    }
}

peer_status peer_resync(peer_connection& peer, int quiet_ms, int max_ms)
{
    peer_internal& in = *peer.internal;
    in.units.clear();
    reset_parser(in.parser);
    in.answers.clear();
    clear_output(in);
    in.requests_in_flight = 0;
    in.outbound.idle = true;
    const int64_t give_up = peer_now_us() + int64_t(max_ms) * 1000;
    static thread_local std::vector<uint8_t> scrap(READ_CHUNK);
    while (peer_now_us() < give_up && !in.read_closed) {
        pollfd p = {peer.read_fd, POLLIN, 0};
        const int ready = peer_poll(&p, 1, int64_t(quiet_ms) * 1000);
        if (ready == 0)
            return PEER_OK;
        if (ready < 0 && errno != EINTR)
            return PEER_IO_ERROR;
        const ssize_t r = read(peer.read_fd, scrap.data(), scrap.size());
        if (r > 0) {
            peer.counters.bytes_read += size_t(r);
            if (peer.on_bytes)
                peer.on_bytes(scrap.data(), size_t(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR))
            in.read_closed = true;
    }
    return in.read_closed ? PEER_CLOSED : PEER_OK;
}

size_t peer_units_waiting(const peer_connection& peer)
{
    return peer.internal->units.size();
}

peer_status peer_drain_output(peer_connection& peer, int timeout_ms)
{
    peer_internal& in = *peer.internal;
    const int64_t deadline = peer_now_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        if (in.write_closed)
            return PEER_CLOSED;
        if (in.out.size() == in.out_head && (in.answers.empty() || peer.faults.silent))
            return PEER_OK;
        const int64_t left = deadline - peer_now_us();
        if (left <= 0)
            return PEER_TIMEOUT;
        const peer_status status = peer_pump(peer, int((left + 999) / 1000));
        if (status == PEER_IO_ERROR || status == PEER_PROTOCOL_ERROR)
            return status;
        if (status == PEER_CLOSED && in.out.size() == in.out_head)
            return PEER_OK;
    }
}

void peer_send_raw(peer_connection& peer, const uint8_t* bytes, size_t length)
{
    if (peer.trace)
        trace(peer, {peer_now_us(), TRACE_TO_SERVER, UNIT_FRAME, 0, length, raw_fields(bytes, length), "raw"});
    queue_bytes(peer, bytes, length);
}

void peer_send_raw(peer_connection& peer, const std::vector<uint8_t>& bytes)
{
    peer_send_raw(peer, bytes.data(), bytes.size());
}

void peer_send_encoded(peer_connection& peer, const std::vector<uint8_t>& frame)
{
    if (frame.size() < KALVO_FRAME_OVERHEAD)
        return;  // a payload too long to encode
    const uint8_t type = frame[1];
    const size_t length = frame.size() - KALVO_FRAME_OVERHEAD;
    const bool request = type == MSG_READ_SECTOR || type == MSG_CHECKED_READ;
    const bool dropped = request && peer.faults.request_drop > 0 &&
                         std::uniform_real_distribution<double>(0, 1)(peer.internal->rng) < peer.faults.request_drop;
    trace(peer, {peer_now_us(), TRACE_TO_SERVER, UNIT_FRAME, type, length,
                 describe_inbound(type, frame.data() + 4, length), dropped ? "dropped" : ""});
    if (dropped) {
        ++peer.counters.requests_dropped;
        return;
    }
    ++peer.counters.frames_sent;
    peer.internal->requests_in_flight += request;
    // A simple host writes an answer whole before anything else.
    if (request && !peer.whole_answers)
        queue_ahead(peer, frame.data(), frame.size());
    else
        queue_bytes(peer, frame.data(), frame.size());
}

void peer_send_frame(peer_connection& peer, uint8_t type, const uint8_t* payload, size_t length)
{
    peer_send_encoded(peer, encode_frame(type, payload, length));
}
