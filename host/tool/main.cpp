// main.cpp — kalvo-host: plays the host at the other end of kalvo's serial line.
//
// It holds a CHD file, answers the server's file requests from it, and drives the server: opens
// the image, reads sectors, compares them with a reference disc, asks for statistics. It is the
// reference peer for whoever builds a host device, and the way to see a board serve before one
// exists.

#include <CLI/CLI.hpp>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "check/check_host.h"
#include "common/connection.h"
#include "common/json_failure.h"
#include "common/options.h"
#include "common/output.h"
#include "tool/commands.h"
#include "tool/report.h"

namespace {

// Turns the command line into option structs and runs one command. main declares every option and
// subcommand with CLI11, bound to local variables that parsing fills, then hands them to the
// matching run_ function and passes its exit code through finish_output. When parsing fails,
// usage_failure scans argv again through unknown_word, which compares the words with names
// collected from the same CLI::App, so a newly declared option is known there without a second
// list. Ranges and input files are checked by validators during parsing, before a command starts.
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
    "  kalvo-host --device /dev/ttyUSB0 check-host disc.chd    (plays the board to test a host)\n"
    "\n"
    "Statistics: one connection carries one command, so the live view rides along with it:\n"
    "--stats-watch SECONDS prints a report line to standard error every SECONDS while the command\n"
    "runs, and --stats adds one full report when it ends (into the JSON with --json). The stats\n"
    "command alone reports once, or with --watch repeatedly; given an IMAGE it reads the disc\n"
    "first (and keeps reading between reports), so the figures show the server at work.\n"
    "\n"
    "The image's header is checked here before any traffic: what the server could not open\n"
    "(not a CHD file, another CHD version, a parent needed, a codec it does not decode, not a CD)\n"
    "ends with status 4 at once. A server that restarts mid-command (a board's server ends after\n"
    "a minute without input and its service starts it again) is opened again and the command\n"
    "goes on.\n"
    "\n"
    "Exit status: 0 success, 1 verification mismatch, 2 usage or local file problem (an image of\n"
    "4 GiB or more among them), 3 transport or protocol failure, 4 the server could not open the\n"
    "image, 5 an output could not be written (a file, standard output, the trace, the JSON),\n"
    "6 read found sectors the server could not serve, 7 check-host: the host under test broke a rule,\n"
    "129/130/143 ended by SIGHUP/SIGINT/SIGTERM.";

// Help text only: the times and counts quoted here steer no check, so they have to be kept in step
// with the checker by hand.
const char* const CHECK_HOST_FOOTER =
    "check-host plays the board against a host under test that holds the same CHD: it sends the\n"
    "banner, waits for the host's open (--timeout-ms), asks for the ranges a server reads and the\n"
    "hard ones it may (a range again, overlapping and out-of-order ranges, ranges past the end, a\n"
    "range while its answer still comes), serves the host's sector requests from this machine's\n"
    "decode of the image (fetching each hunk's bytes through the line first), answers flushes and\n"
    "statistics, and restarts once, at the host's second sector request, with a new banner. It\n"
    "prints one PASS/FAIL/SKIP line per rule with its evidence and exits 0 only when every rule\n"
    "passed (7 when one failed). The bounds are the protocol's: nothing within 10 ms of the first\n"
    "banner and no open within 10 ms of the restart banner (the server's speed switch); an answer\n"
    "starts within 300 ms of its request and never pauses 300 ms (the server asks again after that\n"
    "much silence); a request with no data for 2 s is unanswered; no bytes at or past the file's\n"
    "end (a range reaching past it is answered up to the end, one lying past it not at all).\n"
    "\n"
    "The host must: open the image, read at least two sectors after the track list (a whole disc\n"
    "is best: kalvo-host verify does), and end with a quit or by closing the line; flush and\n"
    "statistics are checked when it sends them. The session also ends after a minute without\n"
    "input, as a server does.\n"
    "\n"
    "--device - takes the line on standard input and output, as the server does (the report then\n"
    "goes to standard error; --json is refused, --report FILE writes the JSON), so a harness that\n"
    "starts a server starts the checker in its place, e.g. through a two-line script:\n"
    "  #!/bin/sh\n"
    "  exec kalvo-host --device - check-host disc.chd --report check.json 2>check.txt\n"
    "  kalvo-host --spawn ./that-script verify disc.chd";

constexpr int MAX_MS = 3600000;  // an hour
// The message and the description in WATCH_SECONDS spell this number out, so the three change
// together.
constexpr double MAX_SECONDS = 86400;
constexpr int64_t MAX_COUNT = 100000000;  // beyond any disc; the disc bounds them further

// Counts are whole numbers from 0; CLI11 would wrap "-1" into an unsigned type.
CLI::Validator count_range(int64_t low, int64_t high)
{
    // CLI11 takes an empty string from a validator as acceptance and any other as the error text.
    // It validates the raw text before converting it: with a range of 0 to 3600000, "250" passes,
    // while "-1", "12x", "1.5" and "4000000" are refused.
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            char* end = nullptr;
            // strtoll sets errno only on failure, so an ERANGE left by an earlier call would make
            // a good number look out of range.
            errno = 0;
            long long value = std::strtoll(text.c_str(), &end, 10);
            // Empty text needs its own test: strtoll gives 0 for it with end at the terminator,
            // which would pass as a valid 0. Any character left over at end refuses the whole
            // word.
            if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high)
                return "a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                       " is needed, not " + text;
            return std::string();
        },
        "INT in [" + std::to_string(low) + " - " + std::to_string(high) + "]");
}

// Seconds between reports: at least 0.1.
const CLI::Validator WATCH_SECONDS = CLI::Validator(
    [](std::string& text) -> std::string {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        // The range is tested positively and then negated so that "nan", which strtod accepts, is
        // refused: each comparison with NaN is false. "inf" fails the upper bound.
        if (text.empty() || *end != '\0' || !(value >= 0.1 && value <= MAX_SECONDS))
            return "an interval from 0.1 to 86400 seconds is needed, not " + text;
        return std::string();
    },
    "SECONDS in [0.1 - 86400]");

// Every option and command name the tool knows, and which options take a value.
struct known_names {
    std::vector<std::string> commands;
    std::vector<std::string> options;  // "--out", ...
    // The subset of options that takes a value. unknown_word uses it to step over the value, so
    // that in "--out copy.bin" the second word is not taken for a command.
    std::vector<std::string> with_value;
};

// Gathers names from this app and, by recursion, from everything below it. They go into one pool,
// so an option counts as known whichever command it belongs to, and a name that several commands
// declare, such as --random, is listed more than once.
void collect_names(const CLI::App& app, known_names& names)
{
    for (const CLI::Option* opt : app.get_options()) {
        for (const std::string& name : opt->get_lnames()) {
            names.options.push_back("--" + name);
            // A flag expects no items, so its maximum is 0 and it stays out of this list.
            if (opt->get_items_expected_max() > 0)
                names.with_value.push_back("--" + name);
        }
    }
    // Given a filter, get_subcommands walks the declared subcommands; without one it returns those
    // found by parsing, which may be none after an error. An option group is a subcommand without
    // a name to CLI11: it adds no command, but the recursion still collects its options (--device,
    // --spawn).
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (!sub->get_name().empty())
            names.commands.push_back(sub->get_name());
        collect_names(*sub, names);
    }
}

// Levenshtein distance with a single row instead of the full table. After round i, row[j] holds
// the number of edits that turn the first i letters of a into the first j letters of b, so the
// last cell is the answer: "bnch" to "bench" gives 1. An empty a or b gives the length of the
// other.
size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Saves the previous round's first cell before it is overwritten; the first column needs
        // it as its diagonal.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // row[j] is about to be replaced, but the next column still needs the old value as its
            // diagonal.
            const size_t above = row[j];
            // The cheapest of three ways here: drop a's letter, add b's letter, or keep a's letter
            // when they match and replace it for one edit when they do not.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Levenshtein with two letters swapped counted as one edit ("--quite" is one from "--quiet").
size_t typing_distance(const std::string& a, const std::string& b)
{
    size_t d = edit_distance(a, b);
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        std::string swapped = a;
        std::swap(swapped[i], swapped[i + 1]);
        // Only a single swap that gives b exactly counts as one edit: "raed" against "read" drops
        // from 2 to 1. A swap together with another mistake keeps its plain distance.
        if (swapped == b)
            d = std::min<size_t>(d, 1);
    }
    return d;
}

// The known name a mistyped one most likely meant: a few edits away, or the start of it ("inf",
// "--outfile"); "" when none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates)
{
    std::string best;
    // Starts one above the largest distance accepted, so the strict comparison below admits up to
    // that distance. A 5-letter word allows 2 edits, a 12-letter one 4.
    size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
    // Sizes are unsigned, so the smaller is always taken from the larger; otherwise the difference
    // would wrap.
    auto length_gap = [&word](const std::string& c) {
        return c.size() > word.size() ? c.size() - word.size() : word.size() - c.size();
    };
    for (const std::string& c : candidates) {
        size_t d = typing_distance(word, c);
        // A shared beginning counts as one edit however much is missing or added. "--outfile" is 4
        // edits from "--out", one more than its 9 letters allow, and is matched only through this
        // rule. The minimum lengths keep very short words and names from matching this way.
        if ((word.size() >= 3 && c.rfind(word, 0) == 0) || (c.size() >= 4 && word.rfind(c, 0) == 0))
            d = std::min<size_t>(d, 1);
        // On equal distance the name closer in length wins: "--stats-wat" starts with "--stats"
        // and is the start of "--stats-watch", both counted as 1, and the gap of 2 beats the gap
        // of 4. The check on best matters because best_distance begins as a limit, not as a match;
        // without it a name exactly at the limit would be accepted.
        if (d < best_distance || (d == best_distance && !best.empty() && length_gap(c) < length_gap(best))) {
            best_distance = d;
            best = c;
        }
    }
    return best;
}

// Lets unknown_word tell a negative number such as "-5" from an option. The whole word has to be
// consumed, so "-5x" is no number.
bool is_number(const std::string& word)
{
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    return !word.empty() && *end == '\0';
}

// What in argv CLI11 could not place, worded for a person: the first unknown option or command,
// with the name it most likely meant; "" when every word is known.
std::string unknown_word(const CLI::App& app, int argc, char** argv)
{
    known_names names;
    collect_names(app, names);
    bool command_seen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // What follows "--" is not kalvo-host's own, for instance the host's command and its
        // options after line.
        if (word == "--")
            break;
        if (word.size() > 1 && word[0] == '-' && !is_number(word)) {
            // Cuts a value attached with "=": "--baud=115200" is looked up as "--baud". Without
            // "=", find returns npos and substr keeps the whole word.
            const std::string name = word.substr(0, word.find('='));
            const bool dashed = name.rfind("--", 0) == 0;
            // Other two-character words with one dash are passed over as well; a wrong one is then
            // reported in CLI11's words.
            if (!dashed && name.size() == 2)
                continue;  // -h
            if (dashed && std::find(names.options.begin(), names.options.end(), name) != names.options.end()) {
                const bool takes_value = std::find(names.with_value.begin(), names.with_value.end(), name) !=
                                         names.with_value.end();
                // name equals word only when no "=" was present, so the value is the next word and
                // is skipped. "--out=copy.bin" carries its own, and skipping there would lose a
                // word that needs checking.
                if (takes_value && name == word)
                    ++i;
                continue;
            }
            // A long name typed with one dash gets the second before the search, so "-json" finds
            // "--json" at distance 0.
            const std::string meant = nearest(dashed ? name : "-" + name, names.options);
            return "unknown option " + name + (meant.empty() ? "" : "; did you mean " + meant + "?");
        }
        // Once the command is found, further bare words are its arguments (IMAGE, REF) and are not
        // compared with anything.
        if (command_seen)
            continue;
        if (std::find(names.commands.begin(), names.commands.end(), word) != names.commands.end()) {
            command_seen = true;
            continue;
        }
        // The first bare word that is no option's value has to be the command, so it is compared
        // with command names only.
        const std::string meant = nearest(word, names.commands);
        return "unknown command " + word + (meant.empty() ? "" : "; did you mean " + meant + "?");
    }
    return "";
}

// What kalvo-host with no arguments prints: how it is called and its commands, one line each.
std::string usage_summary(const CLI::App& app)
{
    std::string text =
        "usage: kalvo-host (--device PATH | --spawn SERVER) [OPTIONS] COMMAND [ARGUMENTS]\n"
        "       kalvo-host devices\n"
        "\n"
        "commands:\n";
    // The filter leaves out the nameless connection group, which would otherwise show as an empty
    // line.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* a) { return !a->get_name().empty(); })) {
        std::string line = "  " + sub->get_name();
        // Pads to 14 columns so the descriptions line up; a name too long for that still gets one
        // space after it.
        line.resize(std::max<size_t>(line.size() + 1, 14), ' ');
        // The description up to its first aside: one line a command.
        std::string about = sub->get_description();
        // Ends at the first comma or " (", whichever comes first. With neither, both searches give
        // npos and the whole description stays. The wording of a subcommand's description
        // therefore decides its line here: info's stops after "track list".
        text += line + about.substr(0, std::min(about.find(','), about.find(" ("))) + "\n";
    }
    return text + "\nkalvo-host --help lists every option; kalvo-host COMMAND --help a command's.\n";
}

// A usage error, one "kalvo-host: " line naming the unknown word and what it likely meant, or as
// CLI11 words it; also as the error object when --json is on the line (the options are not parsed
// yet).
int usage_failure(CLI::App& app, const CLI::ParseError& e, int argc, char** argv)
{
    // The scan goes first because it can suggest a name. It finds nothing when every word is
    // known, as with a missing argument or a value out of range, and CLI11's own message is used
    // then.
    std::string message = unknown_word(app, argc, argv);
    if (message.empty())
        message = e.what();
    std::fprintf(stderr, "kalvo-host: %s (kalvo-host --help lists the options)\n", message.c_str());
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json")
            tool::print_json_error(tool::EXIT_USAGE, message);
    return tool::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    // A paced line and a window of one wait on the clock between every reply and the next
    // request: the default 50 us of timer slack on each of those sleeps cost about 1% of the line.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    tool::tool_options o;
    CLI::App app(DESCRIPTION, "kalvo-host");
    // Requires exactly one command; the dispatch at the end of main relies on it.
    app.require_subcommand(1);
    app.get_formatter()->column_width(34);
    // The two strings are joined at compile time, so KALVO_VERSION has to be defined as a string
    // literal.
    app.set_version_flag("--version", "kalvo-host " KALVO_VERSION);

    auto* connect = app.add_option_group("connection", "Where the server is (one of them)");
    connect->add_option("--device", o.device, "serial device of the line to a running server");
    connect->add_option("--spawn", o.spawn, "start this kalvo binary on a pseudo-terminal");
    // Parsing refuses both options together but has to let neither pass, since the group does not
    // know which command was given. The missing case is checked after parsing.
    connect->require_option(0, 1);  // none only for devices
    app.add_flag("--rtscts", o.rtscts, "hardware flow control on --device");
    app.add_flag("--quit", o.quit,
                 "end the server on --device when done (a spawned server always ends)");
    app.add_option("--banner-ms", o.banner_ms,
                   "how long to wait for the start-up banner (default: 5000 with --spawn, 0 with "
                   "--device, where a server started earlier has printed it long ago, at the "
                   "line's old speed)")
        ->check(count_range(0, MAX_MS));
    app.add_option("--timeout-ms", o.timeout_ms,
                   "longest wait for any one answer (1 to 3600000); for the open, the longest "
                   "silence (an open busy with file requests takes as long as it needs)")
        ->capture_default_str()
        ->check(count_range(1, MAX_MS));
    app.add_option("--trace", o.trace_path,
                   "write every unit in both directions, time-stamped and decoded, to this file");
    app.add_option("--baud", o.baud,
                   "pace both directions as a line of this speed would (8N1; for tests and "
                   "benchmarks on a pseudo-terminal; 0, the default: unpaced)")
        ->check(count_range(0, 1000000000));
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
    app.add_flag("--force", o.force, "write over output files that exist (the bin, the cue, the trace, "
                                     "the report); they keep their permissions");
    app.add_flag("--json", o.json, "print the result as JSON on standard output");
    app.add_flag("--stats", o.stats, "add the server's statistics report after the command");
    app.add_option("--stats-watch", o.stats_watch,
                   "while the command runs, print a statistics line to standard error every "
                   "SECONDS (at least 0.1)")
        ->check(WATCH_SECONDS);
    // The pointer is kept because --progress names this flag as its opposite; giving both is a
    // usage error.
    auto* quiet = app.add_flag("--quiet", o.quiet, "no progress bar, even on a terminal");
    app.add_flag("--progress", o.progress, "draw the progress bar even when standard error is not "
                                           "a terminal")
        ->excludes(quiet);

    // Several subcommands bind to the same two variables, which works because only one command is
    // accepted per run. cue stays empty when verify gets no REF, and that is how run_verify is
    // told there is no reference.
    std::string image, cue;
    auto* info = app.add_subcommand("info", "open IMAGE on the server and show its track list, "
                                            "or the open error");
    // ExistingFile makes a wrong path a usage error at parsing, before any connection is made.
    info->add_option("IMAGE", image, "CHD file")->required()->check(CLI::ExistingFile);

    tool::read_options ro;
    auto* read = app.add_subcommand("read", "copy every track off the server into the cue/bin "
                                            "that chdman extractcd writes");
    read->add_option("IMAGE", image, "CHD file")->required()->check(CLI::ExistingFile);
    read->add_option("--out", ro.out_bin, "bin file to write (- for standard output)")->required();
    read->add_option("--cue", ro.out_cue, "cue sheet to write")->required();
    read->add_flag("--raw", ro.raw, "write every sector whole, data tracks as MODE1/2352 or MODE2/2352");
    read->add_flag("--keep-partial", ro.keep_partial,
                   "on a failure or a signal, keep the unfinished copy under its .partial-XXXXXX "
                   "names instead of removing it");
    read->add_flag("--allow-damaged", ro.allow_damaged,
                   "write the copy and exit 0 even when the server could not serve some sectors "
                   "(a damaged hunk; they are written as zero bytes)");

    tool::verify_options vo;
    auto* verify = app.add_subcommand(
        "verify", "compare every sector the server sends with what the reference (cue/bin, .toc) "
                  "implies, or with the image's own decode here when none is given");
    verify->add_option("IMAGE", image, "CHD file")->required()->check(CLI::ExistingFile);
    verify->add_option("REF", cue, "cue sheet or cdrdao .toc the CHD was made from (none: compare "
                                   "with this machine's own decode of IMAGE)")
        ->check(CLI::ExistingFile);
    verify->add_option("--random", vo.random, "also check N sectors chosen at random, pregaps "
                                              "and the space around the disc included (at most "
                                              "the disc's sectors and the 300 around it)")
        ->check(count_range(0, MAX_COUNT));
    verify->add_flag("--random-only", vo.no_sequential, "skip the sequential pass");
    verify->add_option("--max-report", vo.max_report, "mismatching sectors to describe")
        ->capture_default_str()
        ->check(count_range(0, MAX_COUNT));

    tool::stats_options so;
    auto* stats = app.add_subcommand("stats", "show the server's statistics report");
    // Bound to the stats options instead of the shared image variable, as it may be left out and
    // run_stats receives nothing but those options.
    stats->add_option("IMAGE", so.image, "optional CHD file to open and read while reporting")
        ->check(CLI::ExistingFile);
    stats->add_option("--sectors", so.sectors, "sectors to read before the report (default: the "
                                               "whole disc; at most the disc's sectors)")
        ->check(count_range(0, MAX_COUNT));
    stats->add_option("--watch", so.watch, "repeat the report every SECONDS (JSON: one object "
                                           "a line; at least 0.1)")
        ->check(WATCH_SECONDS);
    stats->add_option("--count", so.count, "stop watching after N reports (0: until interrupted)")
        ->check(count_range(0, INT32_MAX));

    tool::bench_options bo;
    auto* bench = app.add_subcommand("bench", "measure sequential and random reads of IMAGE");
    bench->add_option("IMAGE", image, "CHD file")->required()->check(CLI::ExistingFile);
    auto* bench_random = bench->add_option("--random", bo.random,
                                           "random reads to time (at most the disc's sectors)")
        ->capture_default_str()
        ->check(count_range(0, MAX_COUNT));
    bench->add_flag("--random-only", bo.no_sequential, "skip the sequential read");

    tool::check_options co;
    auto* check = app.add_subcommand("check-host", "play the board against a host under test that "
                                                   "holds IMAGE too, and judge it rule by rule");
    check->add_option("IMAGE", image, "CHD file, the same as the host's")->required()->check(CLI::ExistingFile);
    check->add_option("--report", co.report_path, "also write the JSON report to this file");
    check->add_flag("--changed-tracks", co.changed_tracks,
                    "answer the open after the restart with a track list one sector longer (the "
                    "host must open again or stop, not read on)");
    // A negative flag for a positive field: the callback runs only when the flag is given, and
    // otherwise restart keeps its default.
    check->add_flag("--no-restart", [&co](int64_t) { co.restart = false; },
                    "do not restart the session at the host's second sector request");

    tool::line_options lo;
    auto* line = app.add_subcommand("line", "carry the bytes between a host under test and the "
                                            "server (--spawn) or a board (--device) as a line of "
                                            "--baud would, losing (--drop) or damaging (--corrupt) "
                                            "the host's file-data frames");
    // Options meant for the host need the "--" before them, because fallthrough below would
    // otherwise let kalvo-host take those it knows, such as --json, for itself.
    line->add_option("HOST-COMMAND", lo.command,
                     "the host, started with the line on its standard input and output (after "
                     "--); without it, this command's own standard input and output are the "
                     "host's end");

    auto* devices = app.add_subcommand("devices", "list the serial adapters by their "
                                                  "/dev/serial/by-id names (no connection needed)");

    for (CLI::App* sub : {info, read, verify, stats, bench, check, line, devices}) {
        // Passes options the subcommand does not know up to the main app, so "info disc.chd
        // --json" works like "--json info disc.chd".
        sub->fallthrough();
        sub->footer("The connection and line options (--spawn or --device, --baud, --trace, "
                    "--json, --stats, ...) may stand before or after the command; see "
                    "kalvo-host --help.");
    }

    // Has to follow the loop: it appends the shared footer set there, and in the other order the
    // loop would overwrite this text.
    check->footer(std::string(CHECK_HOST_FOOTER) + "\n\n" + check->get_footer());

    // Handled before parsing, which would only complain about the missing command. The list goes
    // to standard error, so standard output stays empty.
    if (argc == 1) {
        std::fputs(usage_summary(app).c_str(), stderr);
        return tool::EXIT_USAGE;
    }
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers stand before the general one; behind it, --help would end as a usage error. For
        // them app.exit prints the text and returns 0.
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
    // Comes before any command runs, so that messages are captured from the start;
    // report_json_failure is the matching step once the command has returned.
    if (o.json)
        tool::capture_failure_messages();

    // The option has a default, so its value cannot show whether the user typed it. count() can,
    // but only after parsing.
    bo.random_given = bench_random->count() > 0;
    // Returns ahead of the connection check, as this command needs neither --device nor --spawn.
    if (*devices)
        return tool::finish_output(tool::run_devices(o));
    if (o.device.empty() && o.spawn.empty())
        return usage_failure(app, CLI::RequiredError("--device or --spawn"), argc, argv);

    // bench has no test of its own and is what remains when no other command matched. A new
    // subcommand needs its own branch here, or it would run as bench.
    int code = *line     ? tool::run_line(o, lo)
               : *check  ? tool::run_check_host(o, image, co)
               : *info   ? tool::run_info(o, image)
               : *read   ? tool::run_read(o, image, ro)
               : *verify ? tool::run_verify(o, image, cue, vo)
               : *stats  ? tool::run_stats(o, so)
                         : tool::run_bench(o, image, bo);
    // Runs before finish_output, so that the result of writing the error object is still covered
    // by the exit status.
    if (o.json)
        tool::report_json_failure(code);
    // Any failure to write standard output, whatever the command, is the exit status's business.
    return tool::finish_output(code);
}
