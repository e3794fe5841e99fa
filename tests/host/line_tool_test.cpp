// kalvo-host line: what it refuses, and that the host under test gets the line and has the last
// word. Hosts reading whole discs through it are in tests/conformance (line_test.py) and
// tests/firmware.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "tool_env.h"

namespace {

using namespace host_test;

TEST(Line, RefusesWhatCannotWorkAndEndsWithTheHostsStatus)
{
    REQUIRE_TOOL_ENV(e);
    const std::string spawn = "--spawn " + shell_quote(e.server);
    struct {
        std::string arguments;
        int code;
        const char* says;
    } cases[] = {
        {"line -- true", 2, "--device or --spawn"},
        {spawn + " --json line -- true", 2, "carries bytes only"},
        {spawn + " --trace /dev/null line -- true", 2, "carries bytes only"},
        {spawn + " line -- /nonexistent/host", 2, "cannot start /nonexistent/host"},
        {"--device /nonexistent/tty line -- true", 3, "/nonexistent/tty"},
        // The host's exit status is the line's: a harness reads its verdict through it.
        {spawn + " --baud 3000000 line -- sh -c 'exit 3'", 3, "paced at 3000000 baud"},
        // The banner reaches the host through the line, byte for byte.
        {spawn + " --baud 3000000 line -- sh -c 'head -c 14 | od -An -c >&2'", 0,
         "\\r  \\n   K   A   L   V   O   1   5       3   N  \\r  \\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string out;
        EXPECT_EQ(run_command(shell_quote(e.host) + " " + c.arguments + " </dev/null", &out), c.code)
            << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

}  // namespace
