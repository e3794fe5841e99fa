// check_rules.h — the rules check-host holds a host to, each with its count and first evidence.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tool {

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

}  // namespace tool
