// commands.h — the kalvo-host commands main runs, each with its own options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/options.h"

namespace tool {

int run_info(const tool_options& options, const std::string& image);
struct read_options {
    std::string out_bin;
    std::string out_cue;
    bool raw = false;  // every data track as 2,352-byte sectors
    bool keep_partial = false;   // on a failure, keep the temporary files under their partial names
    bool allow_damaged = false;  // sectors not served (a damaged hunk) still give a copy and exit 0
};
int run_read(const tool_options& options, const std::string& image, const read_options& ro);
struct verify_options {
    size_t random = 0;
    size_t max_report = 20;
    bool no_sequential = false;
};
int run_verify(const tool_options& options, const std::string& image, const std::string& cue,
               const verify_options& vo);
struct stats_options {
    std::string image;      // optional: open it and read it while reporting
    int64_t sectors = -1;   // how many to read first; -1: the whole disc
    double watch = 0;
    int count = 0;          // reports in watch mode; 0: until interrupted
};
int run_stats(const tool_options& options, const stats_options& so);
struct bench_options {
    size_t random = 500;
    bool random_given = false;  // an explicit --random beyond the disc is refused; 500 is cut to it
    bool no_sequential = false;
};
int run_bench(const tool_options& options, const std::string& image, const bench_options& bo);
// The serial adapters under /dev/serial/by-id (KALVO_SERIAL_BY_ID names another directory).
int run_devices(const tool_options& options);

struct line_options {
    std::vector<std::string> command;  // the host under test; empty: our standard input and output
};
// A paced line (--baud, --drop, --corrupt) between a host under test and --spawn or --device;
// exits with the host's status.
int run_line(const tool_options& options, const line_options& lo);

}  // namespace tool
