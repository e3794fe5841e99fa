// check_host.h — check-host: kalvo-host plays the board against a host under test.
//
// The checker sends the banner, follows the host's open by asking for the ranges a server reads
// (the CHD header, the map, the track metadata) and the hard ones it may ask for (a range again,
// overlapping and out-of-order ranges, a range past the file's end, a request while an answer is
// still coming), serves the host's sector requests from its own decode of the same CHD, fetching
// each hunk's bytes through the line first, and restarts once in the middle of the session. Every
// frame the host sends is held to the rules a host must keep; the result is one line per rule.
#pragma once

#include <string>

#include "common/options.h"

namespace tool {

struct check_options {
    std::string report_path;  // the JSON report also goes here ("" for none)
    bool restart = true;      // restart once, at the host's second sector request
    bool changed_tracks = false;  // answer the open after the restart with another track list
};

int run_check_host(const tool_options& options, const std::string& image, const check_options& co);

}  // namespace tool
