// tool_env.h — where the host tool tests find the tools and the fixtures: the environment, else
// the paths built into the test program (KALVO_SERVER_BUILT, KALVO_HOST_BUILT).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace host_test {

struct tool_env {
    std::string fixtures, server, host;
    bool ready() const { return !fixtures.empty() && !server.empty() && !host.empty(); }
    std::string image(const std::string& name) const { return fixtures + "/chd/" + name; }
    std::string file(const std::string& name) const { return fixtures + "/" + name; }
    // The tool on a freshly spawned server, quiet.
    std::string tool() const { return shell_quote(host) + " --spawn " + shell_quote(server) + " --quiet"; }
};

inline tool_env environment()
{
    return {env("KALVO_FIXTURES"), env_or("KALVO_SERVER", KALVO_SERVER_BUILT),
            env_or("KALVO_HOST", KALVO_HOST_BUILT)};
}

}  // namespace host_test

// Declares e, or skips the test when the tools, the images or the sandbox are missing.
#define REQUIRE_TOOL_ENV(e)                                                         \
    host_test::tool_env e = host_test::environment();                               \
    if (!e.ready() || !file_exists(e.file("chd/disc-default.chd")))                 \
        GTEST_SKIP() << "needs KALVO_FIXTURES, KALVO_SERVER, KALVO_HOST and images"; \
    if (!sandbox_problem(e.server).empty())                                         \
        GTEST_SKIP() << sandbox_problem(e.server)
