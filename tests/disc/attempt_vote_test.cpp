// The vote over a range's damaged fetches: where the copies differ, the value
// most of them hold wins, so one damaged copy at any byte is outvoted.

#include "disc/attempt_vote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct vote_case {
    const char* name;
    std::vector<std::string> copies;
    std::string expected;
};

TEST(AttemptVote, TheValueMostCopiesHoldWins)
{
    const vote_case cases[] = {
        {"three alike", {"abcdef", "abcdef", "abcdef"}, "abcdef"},
        {"each copy damaged elsewhere", {"Xbcdef", "abcYef", "abcdeZ"}, "abcdef"},
        {"two damaged alike outvote one", {"aXcdef", "aXcdef", "abcdef"}, "aXcdef"},
        {"three different: the first", {"Xbc", "Ybc", "Zbc"}, "Xbc"},
        {"four, two damaged in one place", {"aXc", "abc", "aYc", "abc"}, "abc"},
        {"four split evenly: the earlier", {"aXc", "abc", "aXc", "abc"}, "aXc"},
        {"four, damage everywhere once", {"Xbcd", "aYcd", "abZd", "abcW"}, "abcd"},
    };
    for (const vote_case& c : cases) {
        std::vector<const uint8_t*> copies;
        for (const std::string& copy : c.copies)
            copies.push_back(reinterpret_cast<const uint8_t*>(copy.data()));
        std::string out(c.expected.size(), '?');
        vote_bytes(copies.data(), int(copies.size()), uint32_t(out.size()), reinterpret_cast<uint8_t*>(out.data()));
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

}  // namespace
