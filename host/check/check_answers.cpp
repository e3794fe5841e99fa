// check_answers.cpp — the answers to check-host's file requests, frame by frame.
//
// Several requests may be in progress at once (a range asked again while its first answer still
// comes, two ranges asked together), and they may overlap. Each frame goes to the request whose
// answer it continues (the one that has received exactly up to its offset, oldest first), else to
// one that still lacks its bytes. Every request keeps a byte map, so a frame out of order fails
// the order rule alone and the answer can still complete. A damaged frame makes the checker ask
// for the rest again, as a server does; the first answer's tail then skips that frame's bytes
// without fault.

#include <algorithm>
#include <cstdio>

#include "check/check_answers.h"
#include "check/check_image.h"
#include "check/check_line.h"
#include "check/check_rules.h"
#include "host/peer.h"

namespace tool {

namespace {

constexpr int64_t SILENT_PERIOD_US = 300000;  // a server asks again after this much silence
constexpr int64_t GIVE_UP_US = 2000000;       // a request silent this long is answered no more
constexpr int RETRY_LIMIT = 4;

}  // namespace

struct answer_request {
    check_range range;
    uint64_t begin = 0, end = 0;  // end clipped at the file's end
    int64_t sent_us = 0, first_us = 0, last_us = 0;
    uint64_t high = 0;            // one past the last byte of the latest frame
    std::vector<uint8_t> have;    // one flag a byte of the range
    uint64_t covered = 0;
    bool superseded = false;      // its rest was asked again after a damaged frame
    bool timing_failed = false;
};

namespace {

std::string range_text(const answer_request& r)
{
    return r.range.purpose + " [" + std::to_string(r.begin) + ", " +
           std::to_string(uint64_t(r.range.offset) + r.range.length) + ")";
}

std::string ms_text(int64_t us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", double(us) / 1000.0);
    return text;
}

void drop(answer_tracker& t, answer_request* r)
{
    t.open.erase(std::find(t.open.begin(), t.open.end(), r));
    delete r;
}

// The request a frame at offset continues; null when none is in progress there. A request asked
// again after a damaged frame takes its bytes before the earlier answer's tail does.
answer_request* owner(answer_tracker& t, uint64_t offset)
{
    answer_request* continued = nullptr;
    answer_request* lacking = nullptr;
    answer_request* any = nullptr;
    for (answer_request* r : t.open) {
        if (offset < r->begin || offset >= r->end)
            continue;
        if (r->high == offset && !r->superseded)
            return r;
        if (!continued && r->high == offset)
            continued = r;
        if (!lacking && !r->have[offset - r->begin])
            lacking = r;
        if (!any)
            any = r;
    }
    return continued ? continued : lacking ? lacking : any;
}

void check_data(rule_book& book, const uint8_t* image, uint64_t offset, const uint8_t* data, size_t n)
{
    size_t first = n, differing = 0;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] != image[offset + i]) {
            first = std::min(first, i);
            ++differing;
        }
    }
    if (differing == 0) {
        rule_ok(book, RULE_DATA);
        return;
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "frame at offset %llu: byte %llu is 0x%02X, the image has 0x%02X (%zu of its %zu "
                  "bytes differ)",
                  (unsigned long long)offset, (unsigned long long)(offset + first), data[first],
                  image[offset + first], differing, n);
    rule_fail(book, RULE_DATA, text);
}

void check_order(rule_book& book, const answer_request& r, uint64_t offset)
{
    if (offset == r.high || (r.superseded && offset > r.high)) {
        rule_ok(book, RULE_ORDER);
        return;
    }
    const uint64_t at = std::max(r.high, r.begin);
    std::string what = offset < at ? "behind bytes already sent"
                                   : "skipping " + std::to_string(offset - at) + " bytes";
    if (r.high == 0 && r.begin != 0 && r.covered == 0)
        what = "the answer does not start at the range's start";
    rule_fail(book, RULE_ORDER, "answer to " + range_text(r) + ": frame at offset " + std::to_string(offset) +
                                    " after bytes up to " + std::to_string(at) + " (" + what + ")");
}

// A frame for r while a request asked before it is unfinished: the server takes bytes only at the
// offset it expects next, so an answer begun out of turn waits in its cache at best and the
// earlier one is asked again after its silent period (a host answering last in, first out cost 57
// re-requests on a disc's read). Only frames with another request open are judged: alone, a
// request cannot be answered out of turn. A request asked again after a damaged frame is the
// server's own, and the rest of the earlier answer may come after it; a frame inside an earlier
// range may be that answer's own bytes, out of order, which is the order rule's business.
void check_fifo(rule_book& book, const answer_tracker& t, const answer_request& r, uint64_t offset)
{
    if (t.open.size() < 2)
        return;
    for (const answer_request* earlier : t.open) {
        if (earlier == &r)
            break;
        // Bytes the earlier request asked for too may be its own, sent out of order: the order
        // rule judges those.
        if (earlier->superseded || r.range.retry > 0 || (offset >= earlier->begin && offset < earlier->end))
            continue;
        rule_fail(book, RULE_FIFO, "frame at offset " + std::to_string(offset) + " answers " +
                                       range_text(r) + " while " + range_text(*earlier) +
                                       ", asked before it, has " + std::to_string(earlier->covered) +
                                       " of its " + std::to_string(earlier->end - earlier->begin) +
                                       " bytes");
        return;
    }
    rule_ok(book, RULE_FIFO);
}

void check_timing(rule_book& book, answer_request& r, int64_t at_us)
{
    const int64_t since = r.last_us ? r.last_us : r.sent_us;
    if (r.timing_failed || at_us - since <= SILENT_PERIOD_US)
        return;
    r.timing_failed = true;
    rule_fail(book, RULE_TIMING, "answer to " + range_text(r) +
                                     (r.first_us ? " paused " + ms_text(at_us - since) + " after " +
                                                       std::to_string(r.covered) + " bytes"
                                                 : " started " + ms_text(at_us - since) +
                                                       " after the request") +
                                     " (the server asks again after 300 ms of silence)");
}

void finish(answer_tracker& t, rule_book& book, answer_request* r)
{
    rule_ok(book, RULE_COMPLETE);
    if (!r->timing_failed)
        rule_ok(book, RULE_TIMING);
    ++t.answered;
    drop(t, r);
}

// Takes the frame's bytes into the request's map.
void take(answer_tracker& t, rule_book& book, answer_request* r, const host_frame& frame,
          uint64_t offset, uint64_t n)
{
    check_timing(book, *r, frame.time_us);
    if (!r->first_us)
        r->first_us = frame.time_us;
    r->last_us = frame.time_us;
    r->high = std::max(r->high, offset + n);
    for (uint64_t at = offset; at < std::min(offset + n, r->end); ++at) {
        if (!r->have[at - r->begin]) {
            r->have[at - r->begin] = 1;
            ++r->covered;
        }
    }
    if (r->covered == r->end - r->begin)
        finish(t, book, r);
}

}  // namespace

answer_tracker::~answer_tracker() { tracker_forget(*this); }

void tracker_request(answer_tracker& t, const check_range& range, int64_t now_us)
{
    ++t.requests;
    const uint64_t end = std::min<uint64_t>(uint64_t(range.offset) + range.length, t.size);
    if (end <= range.offset) {
        ++t.answered;  // nothing of it is in the file: no answer is owed
        return;
    }
    auto* r = new answer_request;
    r->range = range;
    r->begin = range.offset;
    r->end = end;
    r->high = range.offset;
    r->sent_us = now_us;
    r->have.assign(size_t(end - range.offset), 0);
    t.open.push_back(r);
}

void tracker_frame(answer_tracker& t, rule_book& book, const host_frame& frame)
{
    ++t.frames;
    kalvo_file_data piece{};
    kalvo_decode_file_data(frame.payload.data(), frame.payload.size(), &piece);
    const uint64_t offset = piece.offset;
    const uint64_t n = piece.length;
    const uint8_t* data = piece.data;
    const bool past = offset + n > t.size;
    const uint64_t inside = offset >= t.size ? 0 : std::min(n, t.size - offset);
    if (past)
        rule_fail(book, RULE_END, "frame at offset " + std::to_string(offset) + " with " + std::to_string(n) +
                                      " bytes reaches " + std::to_string(offset + n - t.size) +
                                      " bytes past the end (the file has " + std::to_string(t.size) + ")");
    else
        rule_ok(book, RULE_END);
    if (inside > 0)
        check_data(book, t.image, offset, data, size_t(inside));
    if (inside == 0)
        return;  // a frame of no data, or all of it past the end: nothing more to judge
    answer_request* r = owner(t, offset);
    if (!r) {
        rule_fail(book, RULE_OFFSETS, "frame at offset " + std::to_string(offset) + " (" + std::to_string(n) +
                                          " bytes) answers no range in progress (" +
                                          std::to_string(t.open.size()) + " in progress)");
        return;
    }
    rule_ok(book, RULE_OFFSETS);
    check_order(book, *r, offset);
    check_fifo(book, t, *r, offset);
    if (!past && offset + n > r->end)
        rule_fail(book, RULE_CUT, "frame at offset " + std::to_string(offset) + " carries " + std::to_string(n) +
                                      " bytes, " + std::to_string(offset + n - r->end) +
                                      " past the range asked for, " + range_text(*r) +
                                      " (the server drops such a frame whole)");
    else if (n <= FILE_DATA_MAX)
        rule_ok(book, RULE_CUT);
    take(t, book, r, frame, offset, n);
}

namespace {

// The rest of r is asked again; false when it may not be any more.
bool supersede(answer_tracker& t, answer_request* r, int64_t now_us)
{
    if (r->superseded || r->range.retry >= RETRY_LIMIT)
        return false;
    r->superseded = true;
    r->last_us = now_us;
    const uint64_t missing = uint64_t(std::find(r->have.begin(), r->have.end(), 0) - r->have.begin());
    check_range rest{uint32_t(r->begin + missing), uint32_t(r->end - r->begin - missing), r->range.purpose,
                     r->range.retry + 1};
    t.resends.push_back(rest);
    return true;
}

}  // namespace

void tracker_damaged(answer_tracker& t, int64_t now_us)
{
    for (answer_request* r : t.open)
        if (supersede(t, r, now_us))
            return;
}

void tracker_ask_again(answer_tracker& t, int64_t now_us)
{
    for (answer_request* r : t.open)
        supersede(t, r, now_us);
}

void tracker_expire(answer_tracker& t, rule_book& book, int64_t now_us)
{
    std::vector<answer_request*> stale;
    for (answer_request* r : t.open) {
        const int64_t idle = now_us - (r->last_us ? r->last_us : r->sent_us);
        if (r->first_us && !r->superseded)
            check_timing(book, *r, now_us);
        if (idle > (r->superseded ? SILENT_PERIOD_US : GIVE_UP_US))
            stale.push_back(r);
    }
    for (answer_request* r : stale) {
        if (!r->superseded)
            rule_fail(book, RULE_COMPLETE, range_text(*r) + ": " + std::to_string(r->covered) + " of " +
                                               std::to_string(r->end - r->begin) +
                                               " bytes came, then nothing for 2 s");
        drop(t, r);
    }
}

bool tracker_idle(const answer_tracker& t) { return t.open.empty() && t.resends.empty(); }

void tracker_forget(answer_tracker& t)
{
    for (answer_request* r : t.open)
        delete r;
    t.open.clear();
    t.resends.clear();
}

}  // namespace tool
