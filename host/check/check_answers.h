// check_answers.h — the answers to check-host's file requests, followed frame by frame.
#pragma once

#include <cstdint>
#include <vector>

#include "check/check_image.h"
#include "check/check_line.h"
#include "check/check_rules.h"

namespace tool {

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
