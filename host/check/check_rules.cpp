// check_rules.cpp — the rules check-host holds a host to, and how their outcome is told.
//
// One row a rule: its name, what a host must do, and whether every host must show it. A rule that
// nothing exercised is skipped, unless it is one of those (then it fails: the host must be made
// to do it, as the help says). The first failure's evidence is kept; the rest are counted.

#include <cinttypes>
#include <cstdio>

#include "check/check_rules.h"

namespace tool {

namespace {

// Keeps a tally for each rule and turns it into a verdict, a text report and JSON. Outcomes are
// recorded in a rule_book through rule_ok, rule_fail and rule_note, and nothing is decided at that
// point. rule_status works the verdict out afresh from the counts on each call, and rules_passed,
// rules_text and rules_json all go through it, so they agree as long as the book does not change
// between them. The book's two wanted flags must be set before a verdict is read, since they
// decide whether an unexercised restart or tracks rule fails or is skipped.
struct rule_row {
    const char* name;
    const char* asks;
    bool required;  // every host must exercise it
};

// Indexed by check_rule, so the rows must stand in the enum's order. A swapped pair would compile
// and put the wrong name on a result; a missing row would compile too and leave null pointers at
// the end of the table.
const rule_row RULES[RULE_COUNT] = {
    {"banner-wait", "sends nothing in the 10 ms after the banner, while the server switches speed", false},
    {"frames", "every frame has the sync byte and the payload its type needs; no stray bytes", true},
    {"checksum", "every frame's checksum is the sum of its type, length and payload bytes", true},
    {"open", "opens with the image's size (u32) after the banner", true},
    {"cut", "file data in frames of at most 1,021 bytes, none reaching past its range", true},
    {"offsets", "every file-data frame answers a range asked for and not yet answered whole", true},
    {"order", "each answer's frames ascending from the range's start, no gap or repeat", true},
    {"fifo", "requests answered first in, first out: no later range begun while an earlier is unfinished", true},
    {"data", "file data equal to the image's bytes at the offsets named", true},
    {"end", "no file data at or past the end of the file", true},
    {"complete", "every range asked for answered whole, a range again and the rest too", true},
    {"timing", "an answer starts within 300 ms of its request and never pauses 300 ms", true},
    {"serving", "answers file requests while its sector requests wait", true},
    {"restart", "after a new banner: opens again, not within 10 ms of it, and asks again", true},
    {"lost", "asks again for a sector whose request was lost on the way, never taking a later reply for it",
     false},
    {"damaged", "asks again for a sector whose checked reply failed its CRC-32", false},
    {"flush", "flushes acknowledged with their tag, queued commands dropped", false},
    {"stats", "statistics requests answered", false},
    {"quit", "quits only when no answer is owed", false},
    {"tracks", "after a restart, reads no sector against a track list that differs from the first", true},
};

// With the book's defaults an unexercised restart rule fails, while an unexercised tracks rule is
// skipped.
bool required(const rule_book& book, check_rule rule)
{
    return RULES[rule].required && (rule != RULE_RESTART || book.restart_wanted) &&
           (rule != RULE_TRACKS || book.tracks_wanted);
}

}  // namespace

void rule_ok(rule_book& book, check_rule rule, uint64_t count)
{
    book.rules[rule].checked += count;
}

// A failure counts as a check as well: five passes and one failure give checked 6 and failures 1.
void rule_fail(rule_book& book, check_rule rule, const std::string& evidence)
{
    rule_result& r = book.rules[rule];
    ++r.checked;
    if (r.failures++ == 0)
        r.failure = evidence;
}

// A later note replaces an earlier one, and evidence() shows it only for a rule that passed.
void rule_note(rule_book& book, check_rule rule, const std::string& note)
{
    book.rules[rule].note = note;
}

const char* rule_status(const rule_book& book, check_rule rule)
{
    const rule_result& r = book.rules[rule];
    // Tested before checked, which is above zero after a failure too and would turn it into a
    // pass.
    if (r.failures > 0)
        return "fail";
    if (r.checked > 0)
        return "pass";
    return required(book, rule) ? "fail" : "skip";
}

bool rules_passed(const rule_book& book)
{
    // A skipped rule does not spoil the result. The std::string makes this a comparison of text;
    // two const char* would compare addresses.
    for (int k = 0; k < RULE_COUNT; ++k)
        if (std::string(rule_status(book, check_rule(k))) == "fail")
            return false;
    return true;
}

namespace {

std::string evidence(const rule_book& book, check_rule rule)
{
    const rule_result& r = book.rules[rule];
    if (r.failures > 0) {
        std::string text = r.failure;
        if (r.failures > 1)
            text += " (and " + std::to_string(r.failures - 1) + " more)";
        return text;
    }
    // The two left-out cases must come before the general test for checked == 0, which would hide
    // the reason.
    if (r.checked == 0 && rule == RULE_RESTART && !book.restart_wanted)
        return "left out (--no-restart)";
    if (r.checked == 0 && rule == RULE_TRACKS && !book.tracks_wanted)
        return "left out (no --changed-tracks)";
    if (r.checked == 0)
        return required(book, rule) ? "not exercised: the host never did what this needs"
                                    : "not exercised";
    return r.note.empty() ? std::to_string(r.checked) + " checked" : r.note;
}

}  // namespace

std::string rules_text(const rule_book& book)
{
    std::string text;
    for (int k = 0; k < RULE_COUNT; ++k) {
        const check_rule rule = check_rule(k);
        std::string status = rule_status(book, rule);
        // Works only because the statuses are plain lowercase ASCII: 'p' is 112, and 112 - 97 + 65
        // gives 80, 'P'.
        for (char& c : status)
            c = char(c - 'a' + 'A');
        char head[64];
        std::snprintf(head, sizeof head, "%-4s  %-11s  ", status.c_str(), RULES[k].name);
        text += head + std::string(RULES[k].asks) + ": " + evidence(book, rule) + "\n";
    }
    return text;
}

nlohmann::json rules_json(const rule_book& book)
{
    nlohmann::json list = nlohmann::json::array();
    for (int k = 0; k < RULE_COUNT; ++k) {
        const check_rule rule = check_rule(k);
        const rule_result& r = book.rules[k];
        // The braces hold pairs that each begin with a string, which nlohmann::json reads as one
        // object. The status stays lowercase here, unlike in the text.
        list.push_back({{"rule", RULES[k].name},
                        {"status", rule_status(book, rule)},
                        {"asks", RULES[k].asks},
                        {"checked", r.checked},
                        {"failures", r.failures},
                        {"evidence", evidence(book, rule)}});
    }
    return list;
}

}  // namespace tool
