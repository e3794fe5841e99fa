// check_host.h — check-host: kalvo-host plays the board against a host under test.
//
// The checker sends the banner, follows the host's open by asking for the ranges a server reads
// (the CHD header, the map, the track metadata) and the hard ones it may ask for (a range again,
// overlapping and out-of-order ranges, a range past the file's end, a request while an answer is
// still coming), serves the host's sector requests from its own decode of the same CHD, fetching
// each hunk's bytes through the line first, and restarts once in the middle of the session. Every
// frame the host sends is held to the rules a host must keep; the result is one line per rule.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/disc_model.h"
#include "tool.h"

namespace tool {

struct check_options {
    std::string report_path;  // the JSON report also goes here ("" for none)
    bool restart = true;      // restart once, at the host's second sector request
    bool changed_tracks = false;  // answer the open after the restart with another track list
};

int run_check_host(const tool_options& options, const std::string& image, const check_options& co);

// ---- Rules (check_rules.cpp) -------------------------------------------------------------------

enum check_rule : uint8_t {
    RULE_BANNER_WAIT,  // nothing sent while the server switches speed after its banner
    RULE_FRAMES,       // sync byte, a payload its type can take, no stray bytes
    RULE_CHECKSUM,
    RULE_OPEN,         // an open naming the image's size, soon after the banner
    RULE_CUT,          // file data in pieces of at most 1,021 bytes, none past its range
    RULE_OFFSETS,      // every piece answers a request in progress
    RULE_ORDER,        // each answer ascending, without gaps or repeats
    RULE_FIFO,         // requests answered in the order they came, each whole
    RULE_DATA,         // the bytes are the image's
    RULE_END,          // nothing past the end of the file
    RULE_COMPLETE,     // every request answered whole
    RULE_TIMING,       // an answer starts, and goes on, within the server's silent period
    RULE_SERVING,      // file requests answered while the host's sector requests wait
    RULE_RESTART,      // after a new banner: open again, ask again for what had no answer
    RULE_LOST,         // a sector request dropped on the way is asked again, its place not taken
    RULE_DAMAGED,      // a checked reply that fails its check is not kept: asked again
    RULE_FLUSH,
    RULE_STATS,
    RULE_QUIT,         // a quit only when no answer is owed
    RULE_TRACKS,       // no sector read against a track list that differs after a restart
    RULE_COUNT
};

struct rule_result {
    uint64_t checked = 0;
    uint64_t failures = 0;
    std::string failure;  // the first failure's evidence
    std::string note;     // what a pass rests on
};

struct rule_book {
    std::array<rule_result, RULE_COUNT> rules{};
    bool restart_wanted = true;
    bool tracks_wanted = false;
};

void rule_ok(rule_book& book, check_rule rule, uint64_t count = 1);
void rule_fail(rule_book& book, check_rule rule, const std::string& evidence);
void rule_note(rule_book& book, check_rule rule, const std::string& note);
// "pass", "fail" or "skip" (not exercised; a fail for the rules every host must show).
const char* rule_status(const rule_book& book, check_rule rule);
bool rules_passed(const rule_book& book);
// One line a rule: status, name, what it asks, evidence.
std::string rules_text(const rule_book& book);
nlohmann::json rules_json(const rule_book& book);

// ---- The line (check_line.cpp) -----------------------------------------------------------------

struct host_frame {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    int64_t time_us = 0;
};

struct check_line {
    int in_fd = -1;
    int out_fd = -1;
    std::vector<uint8_t> in;   // the host's bytes not yet parsed
    std::vector<uint8_t> out;  // ours not yet written
    bool closed = false;
    int64_t last_in_us = 0;
    uint64_t frames = 0;
    uint64_t damaged = 0;      // frames dropped for their checksum
};

// Moves bytes both ways for at most timeout_ms; false once the line is gone.
bool line_pump(check_line& line, int timeout_ms);
// Writes whatever is queued, for at most timeout_ms.
void line_flush(check_line& line, int timeout_ms);
// The next whole frame from the host, failing the framing rules on the way. A damaged file-data
// frame sets damaged_data (the server then asks again for the rest).
bool line_next_frame(check_line& line, rule_book& book, host_frame& frame, bool& damaged_data);
// Forgets the host's bytes received so far.
size_t line_discard_input(check_line& line);

// Units towards the host, as the wire library encodes them.
void line_send_raw(check_line& line, const uint8_t* bytes, size_t length);
void line_send_banner(check_line& line);

// ---- The image (check_image.cpp) ---------------------------------------------------------------

struct check_range {
    uint32_t offset = 0;
    uint32_t length = 0;
    std::string purpose;  // "header", "map", "metadata", "hunk 3", ...
    int retry = 0;        // how many damaged frames led to this request
};

struct check_image;  // the local CHD: its bytes, what a server reads of it, the replies it implies
struct check_image_deleter {
    void operator()(check_image* image) const;
};
using check_image_ptr = std::unique_ptr<check_image, check_image_deleter>;

check_image_ptr load_check_image(const std::string& path, std::string& error);
uint64_t image_size(const check_image& image);
const uint8_t* image_bytes(const check_image& image);
// The reads of a server's open, in its order.
const std::vector<check_range>& image_open_ranges(const check_image& image);
// The hunk a sector is served from, -1 for sectors not stored (gaps, outside the disc).
int64_t image_hunk_of(const check_image& image, int32_t sector);
// The ranges a decode of that hunk reads.
std::vector<check_range> image_hunk_ranges(check_image& image, uint32_t hunk);
// The whole MSG_TRACK_LIST frame.
std::vector<uint8_t> image_track_list(const check_image& image);
bool image_sector_reply(const check_image& image, int32_t sector, uint8_t* reply, std::string& error);

// ---- Answers to file requests (check_answers.cpp) ---------------------------------------------

struct answer_request;
struct answer_tracker {
    const uint8_t* image = nullptr;
    uint64_t size = 0;
    std::vector<answer_request*> open;  // owned
    uint64_t requests = 0, answered = 0, frames = 0;
    std::vector<check_range> resends;  // asked again after a damaged frame, for the session to send
    ~answer_tracker();
};

// A request the session has just sent.
void tracker_request(answer_tracker& t, const check_range& range, int64_t now_us);
// One file-data frame whose checksum was good.
void tracker_frame(answer_tracker& t, rule_book& book, const host_frame& frame);
// A damaged file-data frame: the rest of the oldest answer is asked again (into resends).
void tracker_damaged(answer_tracker& t, int64_t now_us);
// Every unfinished answer's rest is asked again (into resends): a host that was out of step
// forgot the requests that came meanwhile, as a server's re-request after its silent period
// finds.
void tracker_ask_again(answer_tracker& t, int64_t now_us);
// Fails the rules for answers that stopped; gives up on those silent for the give-up time.
void tracker_expire(answer_tracker& t, rule_book& book, int64_t now_us);
bool tracker_idle(const answer_tracker& t);
// Forgets the requests in progress (a restart).
void tracker_forget(answer_tracker& t);

}  // namespace tool
