// report.h — what kalvo-host shows a person or a script: the progress bar, the statistics report
// as a table, a line or JSON, and the readable names of protocol values.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/connection.h"
#include "common/options.h"

namespace tool {

// Terminal progress line on standard error (quiet when it is not a terminal): drawn at once,
// redrawn at least every 200 ms while sectors come or the line is waited on, never wider than the
// terminal, drawn again when the terminal's size changes. Other lines go above it
// (progress_print), as apt and cargo keep their bars at the bottom.
struct progress {
    bool enabled = false;
    bool terminal = false;  // standard error is one: the line is cleared, and sized to it
    uint64_t total = 0;
    uint64_t done = 0;
    int64_t start_us = 0;
    int64_t last_draw_us = 0;
    size_t drawn_width = 0;  // columns of the line on the screen; 0: none
    std::string label;
};
// Whether a progress display is drawn: on a terminal unless --quiet, or with --progress.
bool progress_wanted(const tool_options& options);
progress make_progress(const tool_options& options, const std::string& label, uint64_t total);
void progress_advance(progress& bar, uint64_t count);
// Redraws when 200 ms have passed or the terminal changed size (rate and time left move on).
void progress_tick(progress& bar);
// A line of text above the bar, the bar drawn again under it.
void progress_print(progress* bar, const std::string& line);
void progress_finish(progress& bar);
// Takes the bar off the screen for lines written directly; the next tick draws it again.
void progress_erase(progress* bar);
// The one line a bar is drawn as, for a width in columns (at most width characters).
std::string progress_line(const progress& bar, int64_t now_us, size_t width);

// Names of protocol values.
std::string open_error_meaning(uint8_t code);
const char* hw_status_meaning(uint8_t status);
const char* uart_kind_name(uint8_t kind);

nlohmann::json stats_json(const server_stats& stats);
// A count of sectors as a structure: {"minutes", "seconds", "frames"}, as MM:SS:FF counts them.
nlohmann::json msf_json(int64_t sectors);
std::string stats_table(const server_stats& stats);
std::string stats_line(const server_stats& stats);  // one line for the live view
// stats --watch: one row a report under a header (the time comes before the row).
extern const char* const STATS_ROW_LEGEND;
extern const char* const STATS_ROW_HEADER;
std::string stats_row(const server_stats& stats);

nlohmann::json banner_json(const session& s);
std::string banner_text(const session& s);
// The server and the line, as one line: "server: KALVO protocol 15.3, ...; line: ...".
std::string connection_text(const tool_options& options, const session& s);
// With a progress display, the connection line on standard error before any transfer.
void show_connection(const tool_options& options, session& s);
// For a command's summary: the connection line and a newline, unless it was shown already.
std::string summary_connection(const tool_options& options, const session& s);
// Bytes as a person reads them: printable runs quoted, the rest in hex ("0D 0A \"login: \"").
std::string bytes_text(const std::string& bytes);

}  // namespace tool
