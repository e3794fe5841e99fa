// main.cpp — kalvo-host: plays the host at the other end of kalvo's serial line.
//
// It holds a CHD file, answers the server's file requests from it, and drives the server: opens
// the image, reads sectors, compares them with a reference disc, asks for statistics. It is the
// reference peer for whoever builds a host device, and the way to see a board serve before one
// exists.

#include <CLI/CLI.hpp>

#include "tool.h"

namespace {

const char* const DESCRIPTION =
    "kalvo-host plays the host for a kalvo sector server: it serves a CHD file to the server over\n"
    "the serial line and drives it.\n"
    "\n"
    "Connect with --device PATH (a real serial line, raw, 3,000,000 baud or 2,000,000 when the\n"
    "driver refuses) or --spawn SERVER (starts the kalvo binary on a new pseudo-terminal in a\n"
    "sandbox, so it cannot touch this machine's /dev/mem or kernel settings).\n"
    "\n"
    "Examples:\n"
    "  kalvo-host --spawn build/src/kalvo info disc.chd\n"
    "  kalvo-host --spawn build/src/kalvo verify disc.chd disc.cue --random 500\n"
    "  kalvo-host --spawn build/src/kalvo read disc.chd --out copy.bin --cue copy.cue\n"
    "  kalvo-host --device /dev/ttyUSB0 --rtscts bench disc.chd --window 6 --json\n"
    "  kalvo-host --spawn build/src/kalvo verify disc.chd disc.cue --stats-watch 1 --stats\n"
    "  kalvo-host --spawn build/src/kalvo verify disc.chd    (against its own decode here)\n"
    "  kalvo-host devices\n"
    "\n"
    "Statistics: one connection carries one command, so the live view rides along with it:\n"
    "--stats-watch SECONDS prints a report line to standard error every SECONDS while the command\n"
    "runs, and --stats adds one full report when it ends (into the JSON with --json). The stats\n"
    "command alone reports once, or with --watch repeatedly; given an IMAGE it reads the disc\n"
    "first (and keeps reading between reports), so the figures show the server at work.\n"
    "\n"
    "Exit status: 0 success, 1 verification mismatch, 2 usage or local file problem,\n"
    "3 transport or protocol failure, 4 the server could not open the image, 130 interrupted\n"
    "(SIGINT), 143 terminated (SIGTERM).";

// A usage error as CLI11 words it, also as the error object when --json is on the line (the
// options are not parsed yet).
int usage_failure(CLI::App& app, const CLI::ParseError& e, int argc, char** argv)
{
    app.exit(e);
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json")
            tool::print_json_error(tool::EXIT_USAGE, e.what());
    return tool::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    tool::tool_options o;
    CLI::App app(DESCRIPTION, "kalvo-host");
    app.require_subcommand(1);
    app.get_formatter()->column_width(34);
    app.set_version_flag("--version", "kalvo-host " KALVO_VERSION);

    auto* connect = app.add_option_group("connection", "Where the server is (one of them)");
    connect->add_option("--device", o.device, "serial device of the line to a running server");
    connect->add_option("--spawn", o.spawn, "start this kalvo binary on a pseudo-terminal");
    connect->require_option(0, 1);  // none only for devices
    app.add_flag("--rtscts", o.rtscts, "hardware flow control on --device");
    app.add_flag("--quit", o.quit,
                 "end the server on --device when done (a spawned server always ends)");
    app.add_option("--banner-ms", o.banner_ms,
                   "how long to wait for the start-up banner (default: 5000 with --spawn, 0 with "
                   "--device, where a server started earlier has printed it long ago, at the "
                   "line's old speed)");
    app.add_option("--timeout-ms", o.timeout_ms, "longest wait for any one answer")
        ->capture_default_str();
    app.add_option("--trace", o.trace_path,
                   "write every unit in both directions, time-stamped and decoded, to this file");
    app.add_option("--baud", o.baud,
                   "pace both directions as a line of this speed would (8N1; for tests and "
                   "benchmarks on a pseudo-terminal)");
    app.add_option("--drop", o.drop, "drop each file-data frame with this probability")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--corrupt", o.corrupt,
                   "damage each file-data frame with this probability (checksum left stale)")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--seed", o.seed, "seed of the line faults and of random sector choices")
        ->capture_default_str();
    app.add_option("--window", o.window, "sector requests kept in flight (the server queues at most 7)")
        ->capture_default_str()
        ->check(CLI::Range(1, 7));
    app.add_flag("--json", o.json, "print the result as JSON on standard output");
    app.add_flag("--stats", o.stats, "add the server's statistics report after the command");
    app.add_option("--stats-watch", o.stats_watch,
                   "while the command runs, print a statistics line to standard error every "
                   "SECONDS")
        ->check(CLI::PositiveNumber);
    auto* quiet = app.add_flag("--quiet", o.quiet, "no progress bar, even on a terminal");
    app.add_flag("--progress", o.progress, "draw the progress bar even when standard error is not "
                                           "a terminal")
        ->excludes(quiet);

    std::string image, cue;
    auto* info = app.add_subcommand("info", "open IMAGE on the server and show its track list, "
                                            "or the open error");
    info->add_option("IMAGE", image, "CHD file")->required()->check(CLI::ExistingFile);

    tool::read_options ro;
    auto* read = app.add_subcommand("read", "copy every track off the server into the cue/bin "
                                            "that chdman extractcd writes");
    read->add_option("IMAGE", image, "CHD file")->required()->check(CLI::ExistingFile);
    read->add_option("--out", ro.out_bin, "bin file to write")->required();
    read->add_option("--cue", ro.out_cue, "cue sheet to write")->required();
    read->add_flag("--raw", ro.raw, "write every sector whole, data tracks as MODE1/2352 or MODE2/2352");

    tool::verify_options vo;
    auto* verify = app.add_subcommand(
        "verify", "compare every sector the server sends with what the reference (cue/bin, .toc) "
                  "implies, or with the image's own decode here when none is given");
    verify->add_option("IMAGE", image, "CHD file")->required()->check(CLI::ExistingFile);
    verify->add_option("REF", cue, "cue sheet or cdrdao .toc the CHD was made from (none: compare "
                                   "with this machine's own decode of IMAGE)")
        ->check(CLI::ExistingFile);
    verify->add_option("--random", vo.random, "also check N sectors chosen at random, pregaps "
                                              "and the space around the disc included");
    verify->add_flag("--random-only", vo.no_sequential, "skip the sequential pass");
    verify->add_option("--max-report", vo.max_report, "mismatching sectors to describe")
        ->capture_default_str();

    tool::stats_options so;
    auto* stats = app.add_subcommand("stats", "show the server's statistics report");
    stats->add_option("IMAGE", so.image, "optional CHD file to open and read while reporting")
        ->check(CLI::ExistingFile);
    stats->add_option("--sectors", so.sectors, "sectors to read before the report (default: the "
                                               "whole disc)");
    stats->add_option("--watch", so.watch, "repeat the report every SECONDS (JSON: one object "
                                           "a line)")
        ->check(CLI::PositiveNumber);
    stats->add_option("--count", so.count, "stop watching after N reports");

    tool::bench_options bo;
    auto* bench = app.add_subcommand("bench", "measure sequential and random reads of IMAGE");
    bench->add_option("IMAGE", image, "CHD file")->required()->check(CLI::ExistingFile);
    bench->add_option("--random", bo.random, "random reads to time")->capture_default_str();
    bench->add_flag("--random-only", bo.no_sequential, "skip the sequential read");

    auto* devices = app.add_subcommand("devices", "list the serial adapters by their "
                                                  "/dev/serial/by-id names (no connection needed)");

    for (CLI::App* sub : {info, read, verify, stats, bench, devices}) {
        sub->fallthrough();
        sub->footer("The connection and line options (--spawn or --device, --baud, --trace, "
                    "--json, --stats, ...) may stand before or after the command; see "
                    "kalvo-host --help.");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_failure(app, e, argc, argv);
    }
    if (o.json)
        tool::capture_failure_messages();

    if (*devices)
        return tool::run_devices(o);
    if (o.device.empty() && o.spawn.empty())
        return usage_failure(app, CLI::RequiredError("--device or --spawn"), argc, argv);

    int code = *info     ? tool::run_info(o, image)
               : *read   ? tool::run_read(o, image, ro)
               : *verify ? tool::run_verify(o, image, cue, vo)
               : *stats  ? tool::run_stats(o, so)
                         : tool::run_bench(o, image, bo);
    if (o.json)
        tool::report_json_failure(code);
    return code;
}
