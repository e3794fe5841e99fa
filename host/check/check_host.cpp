// check_host.cpp — check-host's session: the board's side of the protocol, played to test a host.
//
// It runs as a server runs: a banner, then commands carried out one at a time in arrival order,
// statistics and quit taken at once, a flush emptying the queue. What it asks of the host goes
// beyond an ordinary server's open: after the first open it asks for a range again, overlapping
// and out-of-order ranges, ranges past the end and a range while another answer still comes; and
// at the host's second sector request it restarts, as a board's server does after its idle
// minute, dropping every command it holds. The host must then open again and ask again. Later it
// drops one sector request, as a server drops a frame damaged on the way, and damages one checked
// reply: the host must find both out and ask again, never taking another reply for them.

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <deque>
#include <set>

#include "check/check_answers.h"
#include "check/check_host.h"
#include "check/check_image.h"
#include "check/check_line.h"
#include "check/check_rules.h"
#include "common/connection.h"
#include "common/image_tracks.h"
#include "common/json_failure.h"
#include "common/options.h"
#include "common/output.h"
#include "kalvo_wire.h"

namespace tool {

namespace {

// A server discards its input for about 3.5 ms after its banner; a host must wait 10 ms (and
// should wait 50). The bound is that must, so a host that keeps the rule never fails here.
constexpr int SWITCH_MS = 10;
constexpr int64_t IDLE_END_US = 60000000;  // a server ends after a minute without input
constexpr int QUIET_MS = 300;              // how long a range past the end is watched for stray data
constexpr int PUMP_MS = 20;
constexpr uint32_t PIECE = FILE_DATA_MAX;
// The host's sector request that is dropped, and the one from which on the first checked read's
// reply is damaged: after the restart's (at the second) and the requests asked again for it.
constexpr uint64_t LOST_AT = 5;
constexpr uint64_t DAMAGED_FROM = 8;
// A host that finds a reply damaged waits for a quiet line before it trusts the stream again
// (150 ms, kalvo-host); one that comes back after this much silence has forgotten the file
// requests of that time, which a server asks again for after its silent period.
constexpr int64_t BACK_IN_STEP_GAP_US = 100000;

struct command {
    uint8_t type = 0;
    int32_t value = 0;
    bool gap_fill = false;
    uint8_t tag = 0;  // of a checked read
};

// A fault done to one sector on purpose, and whether the host asked for that sector again.
struct planted_fault {
    bool planted = false;
    bool asked_again = false;
    int32_t sector = 0;
    uint64_t at = 0;  // the host's sector request it came with
};

struct check_session {
    explicit check_session(check_image& local) : image(local) {}
    check_image& image;
    int open_wait_ms = 5000;
    bool restart_wanted = true;
    check_line line;
    rule_book book;
    answer_tracker tracker;
    std::deque<command> queue;
    bool ended = false;
    bool image_open = false;
    bool busy = false;  // a command is being carried out
    bool have_last = false;
    int32_t last_sector = 0;
    std::set<uint32_t> fetched;  // hunks that crossed the line since the (re)start
    uint64_t opens = 0, sectors_taken = 0, sectors_served = 0, hunks = 0;
    uint64_t flushes = 0, flush_dropped = 0, stats = 0, ignored = 0;
    bool restarted = false, reopened = false;
    bool tracks_wanted = false;   // the first open after the restart gets another track list
    bool tracks_changed = false;  // it has been sent, and no open has come since
    int64_t restart_us = 0, reopen_us = 0;
    std::set<int32_t> owed;  // sectors whose requests the restart dropped
    uint64_t owed_at_restart = 0;
    planted_fault lost, damaged;
    int64_t damaged_us = 0;  // when the damaged reply went, until the host came back in step
    int64_t last_frame_us = 0;
    int64_t start_us = 0;
};

void send_request(check_session& s, const check_range& range)
{
    uint8_t frame[KALVO_REPLY_HEAD + 8];
    line_send_raw(s.line, frame, kalvo_encode_file_request({range.offset, range.length}, frame, sizeof frame));
    tracker_request(s.tracker, range, peer_now_us());
}

void send_stats(check_session& s)
{
    kalvo_stats stats{};
    stats.version = KALVO_BANNER_MAJOR;
    stats.hw_status = KALVO_HW_UART_UNKNOWN;
    stats.input_lost = KALVO_INPUT_LOST_UNKNOWN;
    uint8_t frame[KALVO_REPLY_HEAD + KALVO_STATS_BYTES];
    line_send_raw(s.line, frame, kalvo_encode_stats_reply(&stats, frame, sizeof frame));
    ++s.stats;
    rule_ok(s.book, RULE_STATS);
}

void take_quit(check_session& s)
{
    s.ended = true;
    size_t owed = s.queue.size() + (s.busy ? 1 : 0);
    if (owed == 0) {
        rule_ok(s.book, RULE_QUIT);
        return;
    }
    rule_fail(s.book, RULE_QUIT, "a quit while " + std::to_string(owed) +
                                     " command(s) still waited for their answer; the server drops "
                                     "them unanswered");
}

// The host's first frame after a silence since the damaged reply: it was out of step, and what
// it was asked for meanwhile is asked again.
void note_back_in_step(check_session& s, const host_frame& f)
{
    const int64_t gap = f.time_us - s.last_frame_us;
    s.last_frame_us = f.time_us;
    if (s.damaged_us == 0 || f.time_us < s.damaged_us || gap < BACK_IN_STEP_GAP_US)
        return;
    s.damaged_us = 0;
    tracker_ask_again(s.tracker, f.time_us);
}

// After a track list that differs from the first open's (another file, or a byte damaged on the
// way), a host opens again or stops: a sector request first would be matched to the wrong list.
void judge_tracks(check_session& s, uint8_t type)
{
    if (!s.tracks_changed)
        return;
    s.tracks_changed = false;
    if (type == MSG_OPEN)
        rule_ok(s.book, RULE_TRACKS);
    else
        rule_fail(s.book, RULE_TRACKS, "a sector request after the open after the restart was "
                                       "answered with another track list, before opening again");
}

// The list of the open after the restart, one sector longer at the end (the frame's last four
// bytes), once.
std::vector<uint8_t> changed_list(check_session& s, std::vector<uint8_t> tracks)
{
    if (!s.tracks_wanted || !s.reopened || s.book.rules[RULE_TRACKS].checked > 0 ||
        tracks.size() < KALVO_REPLY_HEAD + 1 + KALVO_TRACK_ENTRY_BYTES)
        return tracks;
    const size_t end = tracks.size() - 4;
    store_le32(tracks.data() + end, load_le32(tracks.data() + end) + 1);
    s.tracks_changed = true;
    return tracks;
}

// The line handed over only frames as long as their type needs (check_line's frames rule).
void take_frame(check_session& s, const host_frame& f)
{
    note_back_in_step(s, f);
    const uint8_t* p = f.payload.data();
    const size_t n = f.payload.size();
    switch (f.type) {
    case MSG_FILE_DATA: tracker_frame(s.tracker, s.book, f); return;
    case MSG_STATS: send_stats(s); return;
    case MSG_QUIT: take_quit(s); return;
    case MSG_FLUSH:
        s.flush_dropped += s.queue.size();
        s.queue.clear();
        s.queue.push_back({MSG_FLUSH, kalvo_decode_flush(p, n), false});
        return;
    case MSG_OPEN: {
        uint32_t size = 0;
        kalvo_decode_open(p, n, &size);
        judge_tracks(s, MSG_OPEN);
        s.queue.push_back({MSG_OPEN, int32_t(size), false});
        return;
    }
    case MSG_READ_SECTOR: {
        kalvo_read_request read{};
        kalvo_decode_read_sector(p, n, &read);
        judge_tracks(s, MSG_READ_SECTOR);
        s.queue.push_back({MSG_READ_SECTOR, read.sector, read.gap_fill});
        return;
    }
    case MSG_CHECKED_READ: {
        kalvo_checked_request checked{};
        kalvo_decode_checked_read(p, n, &checked);
        judge_tracks(s, MSG_READ_SECTOR);
        s.queue.push_back({MSG_CHECKED_READ, checked.sector, false, checked.tag});
        return;
    }
    default: ++s.ignored; return;  // the server ignores other types; nothing says a host may not send them
    }
}

void take_frames(check_session& s)
{
    host_frame f;
    bool damaged = false;
    while (!s.ended && line_next_frame(s.line, s.book, f, damaged))
        take_frame(s, f);
    if (damaged)
        tracker_damaged(s.tracker, peer_now_us());
    for (const check_range& rest : s.tracker.resends)
        send_request(s, rest);
    s.tracker.resends.clear();
}

void pump(check_session& s, int ms)
{
    if (!line_pump(s.line, ms))
        s.ended = true;
    take_frames(s);
    const int64_t now = peer_now_us();
    tracker_expire(s.tracker, s.book, now);
    if (now - std::max(s.line.last_in_us, s.start_us) > IDLE_END_US)
        s.ended = true;
}

void wait_answers(check_session& s)
{
    while (!tracker_idle(s.tracker) && !s.ended)
        pump(s, PUMP_MS);
}

void fetch(check_session& s, const std::vector<check_range>& ranges)
{
    for (const check_range& r : ranges) {
        if (s.ended)
            return;
        send_request(s, r);
        wait_answers(s);
    }
}

// The server's speed switch after a banner: what the host sends meanwhile is lost. Returns the
// opens among it.
int switch_window(check_session& s)
{
    line_flush(s.line, 1000);
    const int64_t until = peer_now_us() + SWITCH_MS * 1000;
    while (peer_now_us() < until && line_pump(s.line, SWITCH_MS)) {
    }
    rule_book scratch;
    host_frame f;
    bool damaged = false;
    int opens = 0;
    const size_t bytes = s.line.in.size();
    while (line_next_frame(s.line, scratch, f, damaged))
        opens += f.type == MSG_OPEN;
    line_discard_input(s.line);
    return bytes == 0 ? -1 : opens;
}

// Ranges no ordinary open asks for, which a server may: the last range again, overlapping and
// out-of-order ranges, past the end, and a range again while its answer still comes.
void hard_ranges(check_session& s, const check_range& last)
{
    const uint32_t size = uint32_t(image_size(s.image));
    const uint32_t span = std::max<uint32_t>(1, std::min<uint32_t>(3000, size / 4));
    fetch(s, {{last.offset, last.length, last.purpose + ", asked again"}});
    fetch(s, {{size / 2, span, "a middle range"},
              {size / 2 - span / 2, span, "a range overlapping it from below"}});
    send_request(s, {size / 4 + span, span, "the later of two ranges asked together"});
    send_request(s, {size / 4, span, "the earlier of two ranges asked together"});
    wait_answers(s);

    const uint32_t long_length = std::min<uint32_t>(size, 64 * PIECE);
    const uint64_t frames_before = s.tracker.frames;
    send_request(s, {0, long_length, "a long range"});
    while (!s.ended && s.tracker.frames == frames_before && !tracker_idle(s.tracker))
        pump(s, 1);
    if (long_length > 3 * PIECE)
        send_request(s, {3 * PIECE, long_length - 3 * PIECE, "its rest, asked while the answer came"});
    wait_answers(s);

    const uint32_t tail = std::min<uint32_t>(size, 100);
    fetch(s, {{size - tail, 1000, "a range reaching past the end"}});
    send_request(s, {size, 512, "a range at the end"});
    send_request(s, {size + 4096, 512, "a range past the end"});
    const int64_t until = peer_now_us() + QUIET_MS * 1000;
    while (!s.ended && peer_now_us() < until)
        pump(s, PUMP_MS);
}

void carry_out_open(check_session& s, uint32_t size)
{
    ++s.opens;
    if (size == image_size(s.image))
        rule_ok(s.book, RULE_OPEN);
    else
        rule_fail(s.book, RULE_OPEN, "the open names " + std::to_string(size) + " bytes; the image has " +
                                         std::to_string(image_size(s.image)));
    if (s.restarted && !s.reopened) {
        s.reopened = true;
        s.reopen_us = peer_now_us();
    }
    s.image_open = false;
    s.have_last = false;
    const std::vector<check_range>& ranges = image_open_ranges(s.image);
    fetch(s, ranges);
    if (s.opens == 1 && !ranges.empty())
        hard_ranges(s, ranges.back());
    std::vector<uint8_t> tracks = changed_list(s, image_track_list(s.image));
    line_send_raw(s.line, tracks.data(), tracks.size());
    s.image_open = true;
}

void restart(check_session& s, int32_t sector)
{
    take_frames(s);
    s.owed = {sector};
    for (const command& c : s.queue)
        if (c.type == MSG_READ_SECTOR || c.type == MSG_CHECKED_READ)
            s.owed.insert(c.value);
    s.owed_at_restart = s.owed.size();
    s.queue.clear();
    tracker_forget(s.tracker);
    s.fetched.clear();
    s.image_open = false;
    s.have_last = false;
    s.restarted = true;
    line_send_banner(s.line);
    s.restart_us = peer_now_us();
    if (switch_window(s) > 0)
        rule_fail(s.book, RULE_RESTART, "an open within " + std::to_string(SWITCH_MS) +
                                            " ms of the restart banner, while the new server still "
                                            "switches speed and discards its input");
}

// The reply to a checked read: the bare one's status made the checked kind, the tag and sector
// ahead of the sector, the CRC-32 after it; damaged, a byte of the sector flipped after the CRC.
std::vector<uint8_t> checked_reply_of(const uint8_t* bare, int32_t sector, uint8_t tag, bool damage)
{
    std::vector<uint8_t> reply(CHECKED_REPLY_BYTES);
    kalvo_encode_checked_head(bare[0] == SECTOR_STATUS_DATA, tag, sector, reply.data());
    std::memcpy(reply.data() + CHECKED_HEAD_BYTES, bare + 1, RAW_SECTOR_BYTES);
    kalvo_seal_checked_reply(reply.data(), kalvo_crc32(0, reply.data(), CHECKED_HEAD_BYTES + RAW_SECTOR_BYTES));
    if (damage)
        reply[CHECKED_HEAD_BYTES + 1000] ^= 0x08;
    return reply;
}

void serve(check_session& s, int32_t sector, const command* checked = nullptr, bool damage = false)
{
    uint8_t reply[SECTOR_REPLY_BYTES] = {SECTOR_STATUS_AUDIO};
    if (s.image_open) {
        const int64_t hunk = image_hunk_of(s.image, sector);
        if (hunk >= 0 && s.fetched.insert(uint32_t(hunk)).second) {
            fetch(s, image_hunk_ranges(s.image, uint32_t(hunk)));
            ++s.hunks;
            rule_ok(s.book, RULE_SERVING);
        }
        std::string error;
        if (!image_sector_reply(s.image, sector, reply, error))
            std::fprintf(stderr, "kalvo-host: sector %d of the image: %s\n", sector, error.c_str());
        if (s.reopened)
            s.owed.erase(sector);
    }
    if (s.ended)
        return;
    if (checked) {
        const std::vector<uint8_t> named = checked_reply_of(reply, sector, checked->tag, damage);
        line_send_raw(s.line, named.data(), named.size());
    } else {
        line_send_raw(s.line, reply, sizeof reply);
    }
    ++s.sectors_served;
}

// The host asks for a sector a planted fault cost it.
void note_asked_again(check_session& s, int32_t sector)
{
    for (planted_fault* f : {&s.lost, &s.damaged})
        if (f->planted && f->sector == sector)
            f->asked_again = true;
}

// Once the image is open: the request dropped (no reply at all), or, for a checked read, the
// reply damaged. True when the request is dropped.
bool plant_faults(check_session& s, const command& c, bool& damage)
{
    if (!s.image_open)
        return false;
    if (!s.lost.planted && s.sectors_taken >= LOST_AT) {
        s.lost = {true, false, c.value, s.sectors_taken};
        return true;
    }
    if (!s.damaged.planted && c.type == MSG_CHECKED_READ && s.sectors_taken >= DAMAGED_FROM) {
        s.damaged = {true, false, c.value, s.sectors_taken};
        s.damaged_us = peer_now_us();
        damage = true;
    }
    return false;
}

void carry_out_sector(check_session& s, const command& c)
{
    ++s.sectors_taken;
    if (s.restart_wanted && !s.restarted && s.image_open && s.sectors_taken == 2) {
        restart(s, c.value);
        return;
    }
    note_asked_again(s, c.value);
    bool damage = false;
    if (plant_faults(s, c, damage))
        return;  // as a server drops a frame damaged on the way: no reply, nor is it a gap fill's p
    if (c.gap_fill && s.have_last) {
        const int64_t skipped = int64_t(c.value) - (int64_t(s.last_sector) + 1);
        for (int64_t k = 1; skipped >= 1 && skipped <= 4 && k <= skipped; ++k)
            serve(s, int32_t(s.last_sector + k));
    }
    serve(s, c.value, c.type == MSG_CHECKED_READ ? &c : nullptr, damage);
    s.have_last = true;
    s.last_sector = c.value;
}

void carry_out(check_session& s, const command& c)
{
    s.busy = true;
    if (c.type == MSG_OPEN) {
        carry_out_open(s, uint32_t(c.value));
    } else if (c.type == MSG_READ_SECTOR || c.type == MSG_CHECKED_READ) {
        carry_out_sector(s, c);
    } else {
        uint8_t frame[KALVO_REPLY_HEAD + 1];
        line_send_raw(s.line, frame, kalvo_encode_flush_ack(uint8_t(c.value), frame, sizeof frame));
        s.have_last = false;
        ++s.flushes;
        rule_ok(s.book, RULE_FLUSH);
    }
    s.busy = false;
}

void run_session(check_session& s)
{
    s.start_us = peer_now_us();
    line_send_banner(s.line);
    if (switch_window(s) >= 0)
        rule_fail(s.book, RULE_BANNER_WAIT, "bytes came within " + std::to_string(SWITCH_MS) +
                                                " ms of the banner, while the server switches speed");
    else
        rule_ok(s.book, RULE_BANNER_WAIT);
    while (!s.ended) {
        if (s.queue.empty()) {
            if (s.opens == 0 && peer_now_us() - s.start_us > int64_t(s.open_wait_ms) * 1000) {
                rule_fail(s.book, RULE_OPEN, "no open within " + std::to_string(s.open_wait_ms) +
                                                 " ms of the banner (--timeout-ms)");
                break;
            }
            pump(s, PUMP_MS);
            continue;
        }
        command c = s.queue.front();
        s.queue.pop_front();
        carry_out(s, c);
        pump(s, 0);
    }
    line_flush(s.line, 500);
}

std::string sector_list(const std::set<int32_t>& sectors)
{
    std::string text;
    for (int32_t sector : sectors)
        text += (text.empty() ? "" : ", ") + std::to_string(sector);
    return text;
}

void judge_restart(check_session& s)
{
    if (!s.restarted)
        return;
    if (!s.reopened) {
        rule_fail(s.book, RULE_RESTART, "no open after the restart banner (the new server has no image)");
        return;
    }
    if (!s.owed.empty()) {
        rule_fail(s.book, RULE_RESTART, "sector(s) " + sector_list(s.owed) +
                                            ", whose requests the restart dropped, never asked again");
        return;
    }
    rule_ok(s.book, RULE_RESTART);
    char text[200];
    std::snprintf(text, sizeof text,
                  "opened again %.0f ms after the restart banner, and asked again for the %" PRIu64
                  " sector(s) it dropped",
                  double(s.reopen_us - s.restart_us) / 1000.0, s.owed_at_restart);
    rule_note(s.book, RULE_RESTART, text);
}

void judge_planted(check_session& s, check_rule rule, const planted_fault& f, const char* what)
{
    if (!f.planted)
        return;
    const std::string where = "sector " + std::to_string(f.sector) + " (the host's sector request " +
                              std::to_string(f.at) + ")";
    if (f.asked_again) {
        rule_ok(s.book, rule);
        rule_note(s.book, rule, where + ": " + what + "; asked again");
    } else {
        rule_fail(s.book, rule, where + ": " + what + ", and never asked again: the host kept another "
                                "reply in its place, or none");
    }
}

void write_notes(check_session& s)
{
    rule_book& b = s.book;
    const answer_tracker& t = s.tracker;
    const std::string frames = std::to_string(s.line.frames) + " frames";
    rule_note(b, RULE_BANNER_WAIT, "nothing came in the " + std::to_string(SWITCH_MS) + " ms after the banner");
    rule_note(b, RULE_FRAMES, frames);
    rule_note(b, RULE_CHECKSUM, frames);
    rule_note(b, RULE_OPEN, std::to_string(s.opens) + " open(s) of " + std::to_string(image_size(s.image)) + " bytes");
    const std::string pieces = std::to_string(t.frames) + " file-data frames";
    for (check_rule r : {RULE_CUT, RULE_OFFSETS, RULE_ORDER, RULE_DATA})
        rule_note(b, r, pieces + " for " + std::to_string(t.requests) + " requests");
    rule_note(b, RULE_END, pieces + ", three ranges asked at or past the end");
    rule_note(b, RULE_COMPLETE, std::to_string(t.answered) + " of " + std::to_string(t.requests) +
                                    " requests answered whole (again, overlapping, out of order, past "
                                    "the end, during an answer, hunks)");
    rule_note(b, RULE_TIMING, "every answer started and went on within 300 ms");
    rule_note(b, RULE_SERVING, std::to_string(s.sectors_served) + " sector replies, " + std::to_string(s.hunks) +
                                   " hunks fetched while their requests waited");
    rule_note(b, RULE_FLUSH, std::to_string(s.flushes) + " flush(es), " + std::to_string(s.flush_dropped) +
                                 " queued command(s) dropped");
    rule_note(b, RULE_STATS, std::to_string(s.stats) + " statistics request(s)");
    rule_note(b, RULE_QUIT, "quit with nothing owed");
    if (s.tracks_changed) {  // the host stopped serving that disc: sound
        s.tracks_changed = false;
        rule_ok(b, RULE_TRACKS);
        rule_note(b, RULE_TRACKS, "stopped after a track list that differed");
    } else {
        rule_note(b, RULE_TRACKS, "opened again after a track list that differed");
    }
    judge_restart(s);
    judge_planted(s, RULE_LOST, s.lost, "its request dropped, as a server drops a frame damaged on the way");
    judge_planted(s, RULE_DAMAGED, s.damaged, "its checked reply sent with a byte flipped under the CRC-32");
}

nlohmann::json session_json(const check_session& s, const std::string& image, const std::string& device)
{
    return {{"schema", JSON_SCHEMA},
            {"image", image},
            {"device", device},
            {"ok", rules_passed(s.book)},
            {"rules", rules_json(s.book)},
            {"frames", s.line.frames},
            {"file_requests", s.tracker.requests},
            {"answers_whole", s.tracker.answered},
            {"opens", s.opens},
            {"sectors_served", s.sectors_served},
            {"hunks_fetched", s.hunks},
            {"restarted", s.restarted},
            {"seconds", double(peer_now_us() - s.start_us) / 1e6}};
}

// Standard input and output as the line, raw, as the server takes them.
struct stdio_line {
    bool tty = false;
    termios saved{};
    int in_flags = -1, out_flags = -1;
};

void take_stdio(stdio_line& l)
{
    l.tty = ::tcgetattr(STDIN_FILENO, &l.saved) == 0;
    if (l.tty) {
        termios raw = l.saved;
        ::cfmakeraw(&raw);
        raw.c_cflag |= CLOCAL | CREAD;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    l.in_flags = ::fcntl(STDIN_FILENO, F_GETFL);
    l.out_flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    ::fcntl(STDIN_FILENO, F_SETFL, l.in_flags | O_NONBLOCK);
    ::fcntl(STDOUT_FILENO, F_SETFL, l.out_flags | O_NONBLOCK);
}

void give_back_stdio(const stdio_line& l)
{
    ::fcntl(STDIN_FILENO, F_SETFL, l.in_flags);
    ::fcntl(STDOUT_FILENO, F_SETFL, l.out_flags);
    if (l.tty)
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &l.saved);
}

int write_report(const std::string& path, const nlohmann::json& json)
{
    output_files out;
    std::string error;
    int index = out.add(path, error);
    const std::string text = json.dump(2) + "\n";
    if (index < 0)
        return refuse(error);
    if (!out.write(index, text.data(), text.size()) || !out.commit())
        return EXIT_WRITE;
    return EXIT_OK;
}

int check_usage(const tool_options& options, const std::string& image, const check_options& co)
{
    if (!options.spawn.empty())
        return refuse("check-host plays the board itself: give --device PATH or --device - (the "
                      "host under test is at the other end), not --spawn");
    const bool stdio = options.device == "-";
    if (stdio && options.json)
        return refuse("--json writes to standard output, which --device - gives to the line; use "
                      "--report FILE");
    if (stdio && co.report_path == "-")
        return refuse("--report -: standard output is the line with --device -");
    if (co.changed_tracks && !co.restart)
        return refuse("--changed-tracks changes the track list of the open after the restart, "
                      "which --no-restart leaves out");
    std::vector<named_path> outputs;
    if (!co.report_path.empty())
        outputs.push_back({"--report", co.report_path});
    int code = check_command_paths(options, {{"the image", image}}, outputs);
    if (code != EXIT_OK)
        return code;
    image_problem problem = check_image_header(image);
    if (!problem.what.empty()) {
        std::fprintf(stderr, "kalvo-host: %s: %s\n", image.c_str(), problem.what.c_str());
        return problem.local ? EXIT_USAGE : EXIT_OPEN_ERROR;
    }
    return EXIT_OK;
}

int report(const tool_options& options, check_session& s, const std::string& image,
           const check_options& co)
{
    write_notes(s);
    const std::string device = options.device;
    nlohmann::json json = session_json(s, image, device);
    const bool ok = rules_passed(s.book);
    int code = ok ? EXIT_OK : EXIT_RULE_FAILED;
    if (!co.report_path.empty() && write_report(co.report_path, json) != EXIT_OK)
        code = EXIT_WRITE;
    if (options.json) {
        note_json_result();
        return print_stdout(json.dump(2) + "\n") == EXIT_OK ? code : EXIT_WRITE;
    }
    char head[256];
    std::snprintf(head, sizeof head,
                  "check-host: %s against the host on %s: %" PRIu64 " frames, %" PRIu64
                  " file requests, %" PRIu64 " sector replies, %.1f s\n",
                  image.c_str(), device == "-" ? "standard input and output" : device.c_str(),
                  s.line.frames, s.tracker.requests, s.sectors_served,
                  double(peer_now_us() - s.start_us) / 1e6);
    int failed = 0;
    for (int k = 0; k < RULE_COUNT; ++k)
        failed += std::string(rule_status(s.book, check_rule(k))) == "fail";
    std::string text = head + rules_text(s.book) +
                       (ok ? "OK: every rule passed\n" : "FAILED: " + std::to_string(failed) + " rule(s) failed\n");
    if (device == "-") {
        std::fputs(text.c_str(), stderr);
        return code;
    }
    return print_stdout(text) == EXIT_OK ? code : EXIT_WRITE;
}

}  // namespace

int run_check_host(const tool_options& options, const std::string& image, const check_options& co)
{
    int code = check_usage(options, image, co);
    if (code != EXIT_OK)
        return code;
    std::string error;
    check_image_ptr local = load_check_image(image, error);
    if (!local)
        return refuse(error);
    // A host that closes its end of a pseudo-terminal hangs up the checker's, and one that closes
    // a pipe makes the next write raise SIGPIPE: either is the line's end, after which the report
    // is what the user came for.
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    check_session s(*local);
    s.open_wait_ms = options.timeout_ms;
    s.restart_wanted = co.restart;
    s.book.restart_wanted = co.restart;
    s.tracks_wanted = s.book.tracks_wanted = co.changed_tracks;
    s.tracker.image = image_bytes(*local);
    s.tracker.size = image_size(*local);

    stdio_line stdio;
    session device;
    if (options.device == "-") {
        take_stdio(stdio);
        s.line.in_fd = STDIN_FILENO;
        s.line.out_fd = STDOUT_FILENO;
    } else {
        tool_options line_options = options;
        line_options.banner_ms = 0;
        code = open_session(line_options, device, error);
        if (code != EXIT_OK) {
            std::fprintf(stderr, "kalvo-host: %s\n", error.c_str());
            return code;
        }
        s.line.in_fd = s.line.out_fd = device.device_fd;
    }
    run_session(s);
    if (options.device == "-")
        give_back_stdio(stdio);
    return report(options, s, image, co);
}

}  // namespace tool
