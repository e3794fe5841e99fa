// soak.cpp — the real server driven through the host library for a given time, over a line paced
// like the board's, through a matrix of faults; every sector it serves is checked against the
// disc model, and its resident memory is sampled.
//
// One cycle of the matrix: clean reads; dropped file data; damaged file data (stale checksum);
// damage that passes the frame checksum, then the same sectors again with the host answering
// cleanly (a failed hunk kept as data shows there); garbage between frames and inside a frame
// (whatever request the noise happens to complete is answered and checked too);
// hostile sector numbers; flush and re-open floods; a swap to another image of the same size and
// back; the host silent for seconds, then back; the line closed in the middle of a transfer (the
// server must end, and a new one takes over).
//
// Verdict: a reply that is neither the disc's sector nor the not-served form (zero data behind
// the generated header) is wrong; the not-served form for a sector the disc serves is a zero
// fill, allowed only while the host sends damage that passes the frame checksum (both attempts
// at the hunk may fail then), and for the sector a flush cut short while it waited for its hunk.
// Wrong sectors, zero fills while the host answered, and stalls fail.

#include "host/disc_model.h"
#include "host/peer.h"
#include "host/spawn.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int REPLY_MS = 20000;
constexpr size_t WINDOW = 6;  // the server queues 7

struct image {
    std::string chd;
    host::disc_model model;
    std::vector<uint8_t> bytes;
};

struct totals {
    uint64_t served = 0;
    uint64_t wrong = 0;
    uint64_t zero_answering = 0;  // zero fills while the host answered
    uint64_t zero_damaged = 0;    // zero fills under damage that passes the checksum
    uint64_t cut_short = 0;       // not served: a flush came while the sector waited for its hunk
    uint64_t noise_requests = 0;  // requests that noise completed, answered and checked
    uint64_t resends = 0;         // the servers' own re-request counts
    uint64_t file_requests = 0;
    uint64_t sessions = 0;
    uint64_t cycles = 0;
    uint64_t rss_max_kib = 0;
    int64_t rss_growth_kib = 0;  // of the first server: last sample minus the first after warm-up
    std::vector<std::string> failures;
};

totals sum;
std::mt19937 random_source;

uint64_t rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

// Samples the server's VmRSS every 200 ms while it runs.
class rss_sampler {
public:
    explicit rss_sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~rss_sampler()
    {
        stop_ = true;
        thread_.join();
    }
    uint64_t largest() const { return largest_; }
    uint64_t last() const { return last_; }

private:
    void run()
    {
        while (!stop_) {
            uint64_t now = rss_kib(pid_);
            if (now > 0) {
                last_ = now;
                largest_ = std::max<uint64_t>(largest_, now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> largest_{0};
    std::atomic<uint64_t> last_{0};
    std::thread thread_;
};

struct session {
    spawn_result started;
    peer_connection peer;
    std::unique_ptr<rss_sampler> rss;
    const image* current = nullptr;
};

void fail(const std::string& what)
{
    std::fprintf(stderr, "soak: FAILED: %s\n", what.c_str());
    sum.failures.push_back(what);
}

bool start(session& s, const std::string& server, uint32_t baud)
{
    spawn_options options;
    options.server_path = server;
    options.transport = SPAWN_PIPES;
    options.pipe_buffer_bytes = 4096;  // a UART's buffer, not a pty's 64 KiB
    s.started = spawn_server(options);
    if (!s.started.ok) {
        fail("spawn: " + s.started.error);
        return false;
    }
    ++sum.sessions;
    s.rss = std::make_unique<rss_sampler>(s.started.server.pid);
    s.peer.baud = baud;
    s.peer.seed = random_source();
    if (!peer_attach(s.peer, s.started.server.read_fd, s.started.server.write_fd)) {
        fail("attach");
        return false;
    }
    if (peer_wait_banner(s.peer, 5000).status != PEER_OK) {
        fail("no banner");
        return false;
    }
    return true;
}

// Adds the server's re-request count (since its start) to the totals.
void take_resends(session& s)
{
    stats_result stats = peer_stats(s.peer, REPLY_MS);
    if (stats.status == PEER_OK)
        sum.resends += stats.stats.resend_count;
}

// Ends a session: quit (with the last statistics) or after the line was closed.
void finish(session& s, bool quit)
{
    if (quit) {
        take_resends(s);
        peer_quit(s.peer, 2000);
        wait_server(s.started.server, 2000);
    }
    sum.file_requests += s.peer.counters.file_requests;
    if (s.rss)
        sum.rss_max_kib = std::max(sum.rss_max_kib, s.rss->largest());
    s.rss.reset();
    spawn_cleanup(s.started.server);
}

bool open_image(session& s, const image& img)
{
    peer_set_image(s.peer, img.bytes);
    open_result opened = peer_open(s.peer, REPLY_MS);
    if (opened.status != PEER_OK || !opened.opened) {
        fail(std::string("open of ") + img.chd + ": " + peer_status_name(opened.status) +
             (opened.opened ? "" : " (open error " + std::to_string(opened.error_code) + ")"));
        return false;
    }
    std::vector<track_info> expected = img.model.track_list();
    bool same = expected.size() == opened.tracks.size();
    for (size_t i = 0; same && i < expected.size(); ++i)
        same = expected[i].data == opened.tracks[i].data && expected[i].start == opened.tracks[i].start &&
               expected[i].end == opened.tracks[i].end;
    if (!same) {
        fail("the track list of " + img.chd + " differs from the disc's");
        return false;
    }
    s.current = &img;
    return true;
}

// Checks one reply; damaged says that the host sends damage that passes the frame checksum.
bool check(const session& s, int32_t sector, const sector_reply& reply, bool damaged, const char* phase)
{
    const host::disc_model& model = s.current->model;
    uint8_t expected[SECTOR_REPLY_BYTES];
    std::string error;
    if (!model.expected_reply(sector, expected, error)) {
        fail("model: " + error);
        return false;
    }
    ++sum.served;
    if (reply.status_byte == expected[0] && std::memcmp(reply.data.data(), expected + 1, RAW_SECTOR_BYTES) == 0)
        return true;
    int k = model.track_of(sector);
    const host::model_track& track = model.tracks()[size_t(k)];
    if (reply.status_byte == expected[0] && track.serves(sector) &&
        host::is_not_served_form(sector, track, reply.data.data())) {
        if (damaged) {
            ++sum.zero_damaged;
        } else {
            ++sum.zero_answering;
            std::fprintf(stderr, "soak: %s: sector %d came zero-filled while the host answered\n", phase, sector);
        }
        return true;
    }
    ++sum.wrong;
    std::fprintf(stderr, "soak: %s: sector %d differs from the disc\n", phase, sector);
    return true;
}

bool read_and_check(session& s, const std::vector<int32_t>& sectors, bool damaged, const char* phase)
{
    std::vector<sector_reply> replies;
    peer_status status = peer_read_sectors(s.peer, sectors, WINDOW, false, REPLY_MS, replies);
    for (size_t i = 0; i < replies.size(); ++i)
        check(s, sectors[i], replies[i], damaged, phase);
    if (status != PEER_OK) {
        fail(std::string(phase) + ": reading sectors: " + peer_status_name(status));
        return false;
    }
    return true;
}

// Takes one reply per sector of requests already sent, in order, and checks each.
bool take_and_check(session& s, const std::vector<int32_t>& sectors, const char* phase)
{
    for (int32_t sector : sectors) {
        sector_reply reply = peer_wait_sector(s.peer, REPLY_MS);
        if (reply.status != PEER_OK) {
            fail(std::string(phase) + ": " + peer_status_name(reply.status));
            return false;
        }
        check(s, sector, reply, false, phase);
    }
    return true;
}

// True when unit is the reply to sector: exact, or, with unserved_allowed, the not-served form.
bool answers(const session& s, int32_t sector, const peer_unit& unit, bool unserved_allowed)
{
    const host::disc_model& model = s.current->model;
    uint8_t expected[SECTOR_REPLY_BYTES];
    std::string error;
    if (!model.expected_reply(sector, expected, error) || expected[0] != unit.type)
        return false;
    if (std::memcmp(expected + 1, unit.payload.data(), RAW_SECTOR_BYTES) == 0)
        return true;
    const host::model_track& track = model.tracks()[size_t(model.track_of(sector))];
    return unserved_allowed && host::is_not_served_form(sector, track, unit.payload.data());
}

// Checks the units that came ahead of a flush's acknowledgement, all requests sent before the
// flush: the flush drops the requests still queued, so the replies are those of a subsequence of
// the requests, in order, each exact; the last may be the not-served form, for the sector in
// progress, which the flush cut short while it waited for its hunk.
bool check_before_ack(const session& s, const std::vector<int32_t>& requests, const std::vector<peer_unit>& before,
                      const char* phase)
{
    size_t next = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        const peer_unit& unit = before[i];
        if (unit.kind != UNIT_SECTOR) {
            fail(std::string(phase) + ": a unit that is no sector reply ahead of the flush acknowledgement");
            return false;
        }
        const bool last = i + 1 == before.size();
        while (next < requests.size() && !answers(s, requests[next], unit, false) &&
               !(last && answers(s, requests[next], unit, true)))
            ++next;
        if (next == requests.size()) {
            ++sum.wrong;
            fail(std::string(phase) + ": a reply that answers none of the requests in order");
            return false;
        }
        ++sum.served;
        if (!answers(s, requests[next], unit, false))
            ++sum.cut_short;
        ++next;
    }
    return true;
}

int32_t disc_end(const session& s) { return s.current->model.disc_end(); }

std::vector<int32_t> random_sectors(const session& s, size_t n)
{
    std::uniform_int_distribution<int32_t> pick(0, disc_end(s) - 1);
    std::vector<int32_t> out(n);
    for (int32_t& v : out)
        v = pick(random_source);
    return out;
}

std::vector<int32_t> run_of(const session& s, size_t n)
{
    std::uniform_int_distribution<int32_t> pick(0, std::max<int32_t>(0, disc_end(s) - int32_t(n)));
    int32_t first = pick(random_source);
    std::vector<int32_t> out;
    for (size_t i = 0; i < n && first + int32_t(i) < disc_end(s); ++i)
        out.push_back(first + int32_t(i));
    return out;
}

std::vector<int32_t> mixed(const session& s)
{
    std::vector<int32_t> sectors = random_sectors(s, 24);
    std::vector<int32_t> run = run_of(s, 40);
    sectors.insert(sectors.end(), run.begin(), run.end());
    return sectors;
}

std::vector<uint8_t> garbage(size_t n)
{
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) {
        b = uint8_t(random_source());
        if (b == FRAME_SYNC)
            b = 0;  // between frames: no byte may start a frame of its own
    }
    return out;
}

// Filler after noise inside a frame: enough bytes to end any frame in progress, even one whose
// length field the noise made the largest the server takes, counted from its sync byte. The
// filler holds no sync byte, so the flush behind it is the next frame the server sees.
constexpr uint8_t FILLER = 0xFF;
constexpr size_t FILLER_BYTES = 1 + 2 + MAX_PAYLOAD + 2;
constexpr int32_t GAP_FILL_REACH = 4;  // skipped sectors a gap fill reads at most

// A sector whose read request holds no sync byte past its first: the request cut short then
// starts the only frame the server may find before the flush.
int32_t request_without_inner_sync(const session& s)
{
    for (;;) {
        const int32_t sector = random_sectors(s, 1)[0];
        const std::vector<uint8_t> request = encode_read_sector(sector, false);
        if (std::find(request.begin() + 1, request.end(), FRAME_SYNC) == request.end())
            return sector;
    }
}

// The sectors the server may answer for stream (a frame's sync byte, then at least FILLER_BYTES
// bytes without one), in order: none when its frame is dropped or damaged; else those of the read
// request the noise completed, the sectors of its gap fill first.
std::vector<int32_t> noise_request(const std::vector<uint8_t>& stream)
{
    const size_t length = load_le16(&stream[2]);
    if (length > MAX_PAYLOAD || frame_checksum(&stream[1], 3 + length) != load_le16(&stream[4 + length]))
        return {};  // dropped or damaged
    if (stream[1] != MSG_READ_SECTOR || length < 4)
        return {};  // a read request too short to plan a read
    const auto sector = int32_t(load_le32(&stream[4]));
    std::vector<int32_t> sectors;
    if (length >= 5 && stream[8] != 0)
        for (int64_t k = std::max<int64_t>(0, int64_t(sector) - GAP_FILL_REACH); k < sector; ++k)
            sectors.push_back(int32_t(k));
    sectors.push_back(sector);
    return sectors;
}

bool phase_faults(session& s, const peer_faults& faults, const char* phase)
{
    s.peer.faults = faults;
    bool ok = read_and_check(s, mixed(s), faults.corrupt_valid > 0, phase);
    s.peer.faults = peer_faults{};
    return ok;
}

bool phase_valid_damage(session& s)
{
    std::vector<int32_t> region = run_of(s, 64);
    std::vector<int32_t> more = random_sectors(s, 16);
    region.insert(region.end(), more.begin(), more.end());
    s.peer.faults.corrupt_valid = 0.02;
    bool ok = read_and_check(s, region, true, "checksum-passing damage");
    s.peer.faults = peer_faults{};
    // The same sectors with the host answering: nothing may come from a hunk kept as zeros.
    return ok && read_and_check(s, region, false, "clean after checksum-passing damage");
}

bool phase_garbage(session& s)
{
    // Between frames: bytes without a sync byte cost no frame.
    for (int32_t sector : random_sectors(s, 12)) {
        peer_send_raw(s.peer, garbage(1 + random_source() % 200));
        sector_reply reply = peer_read_sector(s.peer, sector, false, REPLY_MS);
        if (reply.status != PEER_OK) {
            fail(std::string("garbage between frames: ") + peer_status_name(reply.status));
            return false;
        }
        check(s, sector, reply, false, "garbage between frames");
    }
    // Inside a frame: a request cut short and followed by noise, then filler, then a flush; the
    // last one left whole, as when noise completes a request with its checksum, so that a reply
    // ahead of the acknowledgement is checked every cycle.
    for (int i = 0; i < 6; ++i) {
        std::vector<uint8_t> stream = encode_read_sector(request_without_inner_sync(s), false);
        if (i < 5)
            stream.resize(2 + random_source() % (stream.size() - 2));
        std::vector<uint8_t> noise = garbage(random_source() % 40);
        stream.insert(stream.end(), noise.begin(), noise.end());
        stream.insert(stream.end(), FILLER_BYTES, FILLER);
        peer_send_raw(s.peer, stream);
        const std::vector<int32_t> answered = noise_request(stream);
        sum.noise_requests += !answered.empty();
        const auto tag = uint8_t(0xF0 + i);
        flush_result flushed = peer_flush(s.peer, tag, REPLY_MS);
        if (flushed.status != PEER_OK || flushed.tag != tag) {
            fail(std::string("garbage inside a frame: no acknowledgement of the flush after the filler (") +
                 peer_status_name(flushed.status) + ")");
            return false;
        }
        if (!check_before_ack(s, answered, flushed.before, "garbage inside a frame"))
            return false;
    }
    return read_and_check(s, random_sectors(s, 12), false, "after garbage");
}

bool phase_hostile(session& s)
{
    const int32_t end = disc_end(s);
    std::vector<int32_t> sectors = {INT32_MIN, INT32_MIN + 1, -1, -150, -151, -450150, end, end + 1,
                                    end + 75 * 60, 1 << 30, -(1 << 30), INT32_MAX - 3, INT32_MAX};
    if (!read_and_check(s, sectors, false, "hostile sector numbers"))
        return false;
    // A gap fill up to INT32_MAX, then one across the wrap (which must not fill).
    if (peer_read_sector(s.peer, INT32_MAX - 3, false, REPLY_MS).status != PEER_OK) {
        fail("hostile: no reply");
        return false;
    }
    std::vector<int32_t> filled = {INT32_MAX - 2, INT32_MAX - 1, INT32_MAX, INT32_MIN};
    peer_send_raw(s.peer, encode_read_sector(INT32_MAX, true));
    peer_send_raw(s.peer, encode_read_sector(INT32_MIN, true));
    if (!take_and_check(s, filled, "hostile gap fill"))
        return false;
    flush_result flushed = peer_flush(s.peer, 0x55, REPLY_MS);
    if (flushed.status != PEER_OK || !flushed.before.empty()) {
        fail("hostile gap fill: extra replies");
        return false;
    }
    return true;
}

bool phase_floods(session& s)
{
    // Flushes back to back: a flush drops what waits in the queue but no earlier flush, so every
    // acknowledgement comes, each once and in turn.
    constexpr int FLUSHES = 40;
    for (int i = 0; i < FLUSHES; ++i)
        peer_send_raw(s.peer, encode_flush(uint8_t(i)));
    for (int seen = -1; seen < FLUSHES - 1;) {
        peer_unit unit;
        peer_status status = peer_wait_unit(s.peer, unit, REPLY_MS);
        if (status != PEER_OK || unit.type != MSG_FLUSH_ACK || unit.payload.size() != 1 || unit.payload[0] != seen + 1) {
            fail(std::string("flush flood: acknowledgements missing or out of order (") + peer_status_name(status) + ")");
            return false;
        }
        seen = unit.payload[0];
    }
    // Requests with a flush behind them.
    std::vector<int32_t> sectors = random_sectors(s, 7);
    for (int32_t sector : sectors)
        peer_send_raw(s.peer, encode_read_sector(sector, false));
    flush_result flushed = peer_flush(s.peer, 0x77, REPLY_MS);
    if (flushed.status != PEER_OK) {
        fail(std::string("flush behind requests: ") + peer_status_name(flushed.status));
        return false;
    }
    if (!check_before_ack(s, sectors, flushed.before, "flush behind requests"))
        return false;
    // Re-opens back to back.
    for (int i = 0; i < 8; ++i)
        if (!open_image(s, *s.current))
            return false;
    return read_and_check(s, random_sectors(s, 16), false, "after re-open flood");
}

bool phase_swap(session& s, const image& a, const image& b, const char* phase)
{
    if (!open_image(s, b) || !read_and_check(s, mixed(s), false, phase))
        return false;
    return open_image(s, a) && read_and_check(s, mixed(s), false, phase);
}

bool phase_silent(session& s)
{
    std::vector<int32_t> sectors = run_of(s, 6);
    s.peer.faults.silent = true;
    for (int32_t sector : sectors)
        peer_send_raw(s.peer, encode_read_sector(sector, false));
    const int64_t until = peer_now_us() + 3000000;
    while (peer_now_us() < until)
        peer_pump(s.peer, 50);
    s.peer.faults.silent = false;
    // The server asks again within its retry window; the answers then complete the transfer.
    return take_and_check(s, sectors, "silent host, then back");
}

// Writes a frame past the connection's pump, which would also read.
void write_unread(session& s, const std::vector<uint8_t>& frame)
{
    for (size_t done = 0; done < frame.size();) {
        const ssize_t n = ::write(s.peer.write_fd, frame.data() + done, frame.size() - done);
        if (n > 0)
            done += size_t(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A host that stops reading with 300 requests owed and sends a flush every 10 s meanwhile, past
// the idle minute: the server reads on (the flushes count as input), and once the host reads
// again the replies written before the first flush come, then every flush's acknowledgement,
// each once and in turn.
bool phase_paused(session& s, int seconds)
{
    const std::vector<int32_t> sectors = run_of(s, 300);
    for (int32_t sector : sectors)
        write_unread(s, encode_read_sector(sector, false));
    int flushes = 0;
    for (int t = 10; t <= seconds; t += 10) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        write_unread(s, encode_flush(uint8_t(++flushes)));
    }
    std::vector<peer_unit> before;
    for (int want = 1; want <= flushes;) {
        peer_unit unit;
        const peer_status status = peer_wait_unit(s.peer, unit, REPLY_MS);
        if (status != PEER_OK) {
            fail(std::string("paused host: ") + peer_status_name(status) + " after " + std::to_string(want - 1) +
                 " acknowledgements");
            return false;
        }
        if (unit.kind == UNIT_FRAME && unit.type == MSG_FLUSH_ACK && unit.payload.size() == 1) {
            if (unit.payload[0] != want) {
                fail("paused host: an acknowledgement out of turn");
                return false;
            }
            ++want;
        } else if (want > 1) {
            fail("paused host: a unit between the acknowledgements");
            return false;
        } else {
            before.push_back(std::move(unit));
        }
    }
    return check_before_ack(s, sectors, before, "paused host") &&
           read_and_check(s, mixed(s), false, "after a paused host");
}

// True while the process exists and is no zombie.
bool still_running(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Where each thread of a process that should have ended waits: name, state, wait channel and
// the system call it is in.
void print_threads(pid_t pid)
{
    const std::string task = "/proc/" + std::to_string(pid) + "/task/";
    for (const auto& entry : std::filesystem::directory_iterator(task)) {
        auto text = [&](const char* name) {
            std::ifstream in(entry.path() / name);
            std::string line;
            std::getline(in, line);
            return line;
        };
        std::fprintf(stderr, "soak:   thread %s %s: wchan %s, syscall %s\n", entry.path().filename().c_str(),
                     text("comm").c_str(), text("wchan").c_str(), text("syscall").c_str());
    }
}

// Closes the line while a transfer runs; the server must end by itself within seconds.
bool phase_close(session& s)
{
    const int64_t file_requests = int64_t(s.peer.counters.file_requests);
    for (int32_t sector : random_sectors(s, 4))
        peer_send_raw(s.peer, encode_read_sector(sector, false));
    const int64_t until = peer_now_us() + 2000000;
    while (peer_now_us() < until && int64_t(s.peer.counters.file_requests) == file_requests)
        peer_pump(s.peer, 5);
    close(s.started.server.write_fd);
    if (s.started.server.read_fd != s.started.server.write_fd)
        close(s.started.server.read_fd);
    s.started.server.write_fd = -1;
    s.started.server.read_fd = -1;
    exit_result exit = wait_server(s.started.server, 5000);
    if (!exit.exited && !still_running(s.started.server.pid))
        return true;  // ended, but reaped where wait_server could not see its status
    if (!exit.exited)
        print_threads(s.started.server.pid);
    if (!exit.exited || exit.signalled) {
        fail(exit.exited ? "line closed: the server died of signal " + std::to_string(exit.signal)
                         : "line closed: the server did not end within 5 s");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"kalvo-soak: the real server through a fault matrix, every sector checked"};
    std::string server, cue_a, chd_a, cue_b, chd_b, none_a, none_b;
    int seconds = 120;
    uint32_t baud = 3000000;
    uint64_t seed = 1;
    app.add_option("--server", server, "the kalvo binary")->required();
    app.add_option("--cue-a", cue_a, "cue sheet of disc A")->required();
    app.add_option("--chd-a", chd_a, "disc A as a CHD")->required();
    app.add_option("--cue-b", cue_b, "cue sheet of disc B")->required();
    app.add_option("--chd-b", chd_b, "disc B as a CHD of the same size as A's")->required();
    app.add_option("--none-a", none_a, "disc A as a -c none CHD: adds the swap of uncompressed images");
    app.add_option("--none-b", none_b, "disc B as a -c none CHD");
    app.add_option("--seconds", seconds, "how long to run (whole cycles of the matrix after the first)");
    app.add_option("--baud", baud, "line pacing, 0 for none");
    app.add_option("--seed", seed, "of every random choice");
    int pause_seconds = 0;
    app.add_option("--pause", pause_seconds,
                   "first session: a host that stops reading for this long, a flush every 10 s (0: none)");
    CLI11_PARSE(app, argc, argv);
    random_source.seed(uint32_t(seed));

    auto load = [](image& img, const std::string& cue, const std::string& chd) {
        std::string error;
        img.chd = chd;
        if (!img.model.load(cue, error)) {
            std::fprintf(stderr, "soak: %s: %s\n", cue.c_str(), error.c_str());
            return false;
        }
        std::ifstream in(chd, std::ios::binary);
        img.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !img.bytes.empty();
    };
    image a, b, na, nb;
    bool with_none = !none_a.empty() && !none_b.empty();
    if (!load(a, cue_a, chd_a) || !load(b, cue_b, chd_b) ||
        (with_none && (!load(na, cue_a, none_a) || !load(nb, cue_b, none_b))))
        return 2;
    if (a.bytes.size() != b.bytes.size() || (with_none && na.bytes.size() != nb.bytes.size())) {
        std::fprintf(stderr, "soak: the images to swap differ in size\n");
        return 2;
    }

    const int64_t start_us = peer_now_us();
    const int64_t deadline = start_us + int64_t(seconds) * 1000000;
    uint64_t warm_rss = 0;
    bool first_session = true;
    while (sum.failures.empty() && (sum.cycles == 0 || peer_now_us() < deadline)) {
        session s;
        if (!start(s, server, baud) || !open_image(s, a)) {
            finish(s, false);
            break;
        }
        // One session runs the matrix up to the close; the next starts afresh.
        bool ok = read_and_check(s, mixed(s), false, "clean");
        if (ok && first_session && warm_rss == 0)
            warm_rss = rss_kib(s.started.server.pid);
        ok = ok && phase_faults(s, {.drop = 0.05}, "dropped file data");
        ok = ok && phase_faults(s, {.corrupt = 0.05}, "damaged file data");
        ok = ok && phase_valid_damage(s);
        ok = ok && phase_garbage(s);
        ok = ok && phase_hostile(s);
        ok = ok && phase_floods(s);
        ok = ok && phase_swap(s, a, b, "same-size swap");
        if (ok && with_none)
            ok = phase_swap(s, na, nb, "same-size swap, -c none") && open_image(s, a);
        ok = ok && phase_silent(s);
        if (ok && first_session && pause_seconds > 0)
            ok = phase_paused(s, pause_seconds);
        ok = ok && read_and_check(s, mixed(s), false, "clean");
        if (ok && first_session) {
            uint64_t now = rss_kib(s.started.server.pid);
            sum.rss_growth_kib = int64_t(now) - int64_t(warm_rss);
        }
        ++sum.cycles;
        // The last cycle ends with quit and statistics; the others with the line cut mid-transfer.
        bool last = peer_now_us() >= deadline;
        if (ok && !last) {
            take_resends(s);
            ok = phase_close(s);
            finish(s, false);
        } else {
            finish(s, ok);
        }
        first_session = false;
        if (!ok)
            break;
    }

    const double elapsed = double(peer_now_us() - start_us) / 1e6;
    std::printf("\nsoak: %.0f s, %llu cycles of the fault matrix, %llu servers, seed %llu%s\n", elapsed,
                (unsigned long long)sum.cycles, (unsigned long long)sum.sessions, (unsigned long long)seed,
                with_none ? ", with the -c none swap" : "");
    std::printf("| measure | value | verdict |\n|---|---|---|\n");
    std::printf("| sectors served and checked | %llu | |\n", (unsigned long long)sum.served);
    std::printf("| sectors wrong | %llu | %s |\n", (unsigned long long)sum.wrong, sum.wrong ? "FAIL (must be 0)" : "ok");
    std::printf("| zero-filled while the host answered | %llu | %s |\n", (unsigned long long)sum.zero_answering,
                sum.zero_answering ? "FAIL (must be 0)" : "ok");
    std::printf("| zero-filled under damage that passes the checksum | %llu | allowed |\n",
                (unsigned long long)sum.zero_damaged);
    std::printf("| not served: cut short by a flush while waiting for the hunk | %llu | allowed |\n",
                (unsigned long long)sum.cut_short);
    std::printf("| requests completed by noise inside a frame (their replies checked) | %llu | |\n",
                (unsigned long long)sum.noise_requests);
    std::printf("| re-requests (servers' count) | %llu | |\n", (unsigned long long)sum.resends);
    std::printf("| file requests | %llu | |\n", (unsigned long long)sum.file_requests);
    std::printf("| largest RSS | %.1f MiB | |\n", double(sum.rss_max_kib) / 1024);
    std::printf("| RSS growth, first server, warm to end | %+.1f MiB | |\n", double(sum.rss_growth_kib) / 1024);
    std::printf("| stalls and protocol failures | %zu | %s |\n", sum.failures.size(), sum.failures.empty() ? "ok" : "FAIL");
    for (const std::string& f : sum.failures)
        std::printf("  failure: %s\n", f.c_str());
    bool passed = sum.wrong == 0 && sum.zero_answering == 0 && sum.failures.empty();
    std::printf("soak: %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}
