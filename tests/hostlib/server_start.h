// The real server for the hostlib tests: $KALVO_SERVER started in spawn_server's sandbox.
#pragma once

#include "host/spawn.h"

#include <cstdlib>

inline spawn_result start_sandboxed_server()
{
    const char* path = getenv("KALVO_SERVER");
    spawn_options options;
    options.server_path = path ? path : "";
    return spawn_server(options);
}
