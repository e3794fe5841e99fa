// command_path_fuzz — libFuzzer target: arbitrary bytes on the server's input, read by the real
// receiver loop (run_receiver on a pipe) with the real command queue, flush and gap fill behind
// it. A fake request worker takes the commands and answers them (a flush acknowledgement, a
// sector reply); an open makes it read the remote file, and the line holds that transfer's data
// back until all the input has been read, so the commands meanwhile spill into the overflow ring.
//
// Checks against the commands the input's intact frames ask for (worked out here from the bytes):
// the worker gets them in arrival order with only flushed ones missing, everything from the last
// flush on arrives whole, and every answer reaches the line. An input of the 4,200 bytes the
// runs allow asks for fewer commands than the queue and its overflow ring hold, so none may be
// dropped.

#include "disc/command_queue.h"
#include "fake_line.h"
#include "link/receiver.h"
#include "monitor/stats.h"
#include "remote/chunk_cache.h"
#include "remote/remote_file.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t SENTINEL = 'E';  // a command type the receiver never enqueues
constexpr uint8_t FIRST_FLUSH_TAG = 0xA5;
constexpr uint32_t OPEN_READ_MAX = 2048;

std::mutex guard;
std::condition_variable changed;
std::vector<disc_command> executed;
bool sentinel_seen = false;
bool input_read = false;         // the receiver has returned: the held transfer data may go
std::vector<uint8_t> acks_seen;  // flush tags, as the line got them
size_t sector_replies_seen = 0;

bool same(const disc_command& a, const disc_command& b)
{
    return a.type == b.type && a.value == b.value && a.tag == b.tag;
}

void fake_worker()
{
    for (;;) {
        disc_command c = take_command(disc);
        if (c.type == MSG_STATS) {
            send_stats_report(report_state, disc.counters);
            continue;
        }
        if (c.type == SENTINEL) {
            std::lock_guard<std::mutex> hold(guard);
            sentinel_seen = true;
            changed.notify_all();
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(guard);
            executed.push_back(c);
        }
        if (c.type == MSG_FLUSH) {
            uint8_t tag = uint8_t(c.value);
            send_frame(MSG_FLUSH_ACK, &tag, 1);
        } else if (c.type == MSG_OPEN) {
            uint8_t header[OPEN_READ_MAX];
            server_remote.size = uint32_t(c.value) % (OPEN_READ_MAX + 1);
            remote_file.fseek(&remote_file, 0, SEEK_SET);
            remote_file.fread(header, 1, sizeof header, &remote_file);
        } else {
            uint8_t reply[SECTOR_REPLY_BYTES] = {SECTOR_STATUS_DATA};
            std::lock_guard<tx_mutex> hold(tx_lock);
            write_all(reply, sizeof reply);
        }
    }
}

// File requests are answered once the input is read, in one-byte chunks that complete the range
// whatever the input's own file data left.
void on_unit(const peer_unit& unit)
{
    file_range range;
    if (unit.kind == UNIT_FRAME && unit.type == MSG_FILE_REQUEST && decode_file_request(unit.payload, range)) {
        {
            std::unique_lock<std::mutex> hold(guard);
            changed.wait(hold, [] { return input_read; });
        }
        for (uint32_t i = 0; i < range.length; ++i) {
            uint8_t payload[5];
            store_le32(payload, range.offset + i);
            payload[4] = uint8_t(range.offset + i);
            accept_file_data(server_remote, payload, sizeof payload);
        }
        return;
    }
    std::lock_guard<std::mutex> hold(guard);
    if (unit.kind == UNIT_SECTOR)
        ++sector_replies_seen;
    else if (unit.type == MSG_FLUSH_ACK && unit.payload.size() == 1)
        acks_seen.push_back(unit.payload[0]);
    else if (unit.type != MSG_STATS_REPLY)
        std::abort();
}

// The commands the intact frames of the stream ask for, up to a quit.
std::vector<disc_command> expected_commands(const std::vector<uint8_t>& stream)
{
    std::vector<disc_command> out;
    frame_parser parser;
    int64_t next = -1;  // the sector after the last request, -1 after a flush
    for (uint8_t byte : stream) {
        if (parser_push(parser, byte) != frame_event::intact)
            continue;
        const uint8_t* p = parsed_payload(parser);
        size_t n = parsed_length(parser);
        switch (parsed_type(parser)) {
        case MSG_OPEN:
            if (n >= 4)
                out.push_back({MSG_OPEN, int32_t(load_le32(p)), 0});
            break;
        case MSG_READ_SECTOR: {
            if (n < 4)
                break;
            int64_t s = int32_t(load_le32(p));
            if (n >= 5 && p[4] != 0 && next >= 0 && s - next >= 1 && s - next <= GAP_FILL_MAX)
                for (int64_t k = next; k < s; ++k)
                    out.push_back({MSG_READ_SECTOR, int32_t(k), 0});
            out.push_back({MSG_READ_SECTOR, int32_t(s), 0});
            next = s == INT32_MAX ? INT32_MIN : s + 1;
            break;
        }
        case MSG_CHECKED_READ: {
            if (n < 5)
                break;
            const int32_t s = int32_t(load_le32(p));
            out.push_back({MSG_CHECKED_READ, s, p[4]});
            next = s == INT32_MAX ? INT32_MIN : int64_t(s) + 1;
            break;
        }
        case MSG_FLUSH:
            out.push_back({MSG_FLUSH, n >= 1 ? p[0] : 0, 0});
            next = -1;
            break;
        case MSG_QUIT:
            return out;
        }
    }
    return out;
}

void print_commands(const char* what, const std::vector<disc_command>& commands)
{
    std::fprintf(stderr, "%s:", what);
    for (const disc_command& c : commands)
        std::fprintf(stderr, " %c%d", char(c.type), c.value);
    std::fprintf(stderr, "\n");
}

[[noreturn]] void fail(const char* why, const std::vector<disc_command>& expected)
{
    std::fprintf(stderr, "command path: %s\n", why);
    print_commands("expected", expected);
    print_commands("executed", executed);
    std::abort();
}

void check(const std::vector<disc_command>& expected)
{
    if (disc.counters.commands_dropped.load() != 0)
        fail("a command was dropped", expected);
    // In order, with only commands behind a later flush missing: a subsequence of the
    // expected commands whose tail from the last flush on is complete.
    size_t at = 0;
    for (const disc_command& c : executed) {
        while (at < expected.size() && !same(expected[at], c))
            ++at;
        if (at == expected.size())
            fail("a command out of order or never asked for", expected);
        ++at;
    }
    size_t last_flush = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i].type == MSG_FLUSH)
            last_flush = i;
    size_t tail = expected.size() - last_flush;
    if (executed.size() < tail ||
        !std::equal(expected.begin() + long(last_flush), expected.end(), executed.end() - long(tail), same))
        fail("a command after the last flush is missing", expected);
    std::vector<uint8_t> acks;
    size_t sectors = 0;
    for (const disc_command& c : executed) {
        if (c.type == MSG_FLUSH)
            acks.push_back(uint8_t(c.value));
        else if (c.type == MSG_READ_SECTOR)
            ++sectors;
    }
    if (acks != acks_seen || sectors != sector_replies_seen)
        fail("an answer did not reach the line", expected);
}

void start_once()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    std::signal(SIGPIPE, SIG_IGN);
    fake_line_start(on_unit);
    chunk_cache_set_budget(server_chunk_cache, 1u << 20);
    std::thread(fake_worker).detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    start_once();
    // A flush first, so the gap fill starts afresh; zeros last, so a frame the input leaves open
    // is completed (or dropped) within this input and the next one starts on the hunt.
    const uint8_t flush_payload = FIRST_FLUSH_TAG;
    std::vector<uint8_t> stream = encode_frame(MSG_FLUSH, &flush_payload, 1);
    stream.insert(stream.end(), data, data + size);
    stream.resize(stream.size() + FRAME_BYTES_MAX, 0);
    const std::vector<disc_command> expected = expected_commands(stream);
    {
        std::lock_guard<std::mutex> hold(guard);
        executed.clear();
        acks_seen.clear();
        sector_replies_seen = 0;
        sentinel_seen = false;
        input_read = false;
    }

    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    if (fds[0] != 0) {  // descriptor 0 was closed by the previous input: the pipe may have it
        if (dup2(fds[0], 0) < 0)
            std::abort();
        close(fds[0]);
    }
    std::thread writer([&] {
        for (size_t at = 0; at < stream.size();) {
            ssize_t n = write(fds[1], stream.data() + at, stream.size() - at);
            if (n <= 0)
                break;  // the receiver stopped at a quit
            at += size_t(n);
        }
        close(fds[1]);
    });
    run_receiver(disc_inbound);
    close(0);
    writer.join();

    {
        std::lock_guard<std::mutex> hold(guard);
        input_read = true;
        changed.notify_all();
    }
    enqueue_command(disc, SENTINEL, 0);
    {
        std::unique_lock<std::mutex> hold(guard);
        changed.wait(hold, [] { return sentinel_seen; });
    }
    fake_line_sync();
    std::lock_guard<std::mutex> hold(guard);
    check(expected);
    return 0;
}
