// session.h — what the image commands do over the session: the image opened on the server, sectors
// read in windows, the statistics asked along the way, a server's restart got over, a failed
// line told.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/connection.h"
#include "common/options.h"
#include "common/output.h"

namespace tool {

struct opened_image {
    open_result result;
    std::string error;  // transport failure or file problem, when result.status is not PEER_OK
};

// Loads the image file into the connection and opens it on the server.
opened_image open_image_on_server(const tool_options& options, session& s, const std::string& path);

// What an image command checks and loads here before it asks the server anything. A step that
// fails says why in error, without the "kalvo-host: " that opens every message; the command is
// then refused with EXIT_USAGE.
struct image_command {
    std::vector<named_path> inputs;   // beside the image ("the image", first)
    std::vector<named_path> outputs;
    std::function<bool(std::string& error)> check;    // its own arguments, once the paths passed
    std::function<bool(std::string& error)> prepare;  // once the header passed: what it loads here
    bool reports_refusal = false;  // an image the server refuses is the command's to tell
};

// The opening of every command that opens an image: the paths, the command's checks, what the
// image's header rules out (one cause, one exit status whatever the command) and what the command
// loads here, all before any traffic; then the session, a statistics baseline when reports are
// wanted, and the open. Prints what went wrong; EXIT_OK with the image open on the server. A
// refused image gives EXIT_OPEN_ERROR, printed here, unless the command reports it itself (then
// EXIT_OK, and opened.result.opened tells).
int open_image_command(const tool_options& options, const std::string& image,
                       const image_command& command, session& s, opened_image& opened);

// The end of every command: the --stats report (into json, or printed), then json itself when
// --json. Returns code, or EXIT_TRANSPORT when the report failed.
int finish_command(const tool_options& options, session& s, nlohmann::json& json, int code);

// Reads the sectors in order, window requests in flight, handing each reply to on_reply (which
// returns false to stop). Between batches it runs the live statistics view. Returns the first
// failure's status.
using reply_handler = std::function<bool(int32_t sector, const sector_reply& reply)>;
peer_status read_sectors(const tool_options& options, session& s,
                         const std::vector<int32_t>& sectors, progress* bar,
                         const reply_handler& on_reply);

// Live statistics: a report now if the watch interval has passed, printed to standard error.
void stats_watch_tick(const tool_options& options, session& s, bool force = false);

// A first report that clears the server's period counters, so the next one covers this run.
void stats_baseline(session& s, const tool_options& options);

// The report after a command (--stats): printed, or added to json as "stats".
int report_final_stats(const tool_options& options, session& s, nlohmann::json* json);

// Whether a failure shows the server restarted: a new banner, bytes that form no unit (a banner
// at the line's old speed), or on a real line silence (a banner lost whole).
bool restart_suspected(const session& s, peer_status status);

// Gets over a restart: waits until the line is quiet, opens the image again and checks its track
// list, saying so on standard error. False (and the reason printed) when that fails.
bool recover_from_restart(const tool_options& options, session& s, peer_status status);

// Gets over any fault a read ends with: a restart as above; on a spawned server, which never
// restarts unseen, a reply that failed its check or bytes out of step only wait for a quiet line.
// False when the fault is none of these or the recovery failed.
bool recover_from_fault(const tool_options& options, session& s, peer_status status);

// A statistics report, asked again once after a restart.
stats_result session_stats(const tool_options& options, session& s);

// What a failure of the line says: on a line that never answered, the same words whatever the
// command (no server answered, or what came instead, its first bytes shown); else what failed
// and how, with the last bytes when they formed no unit. The bytes go to the trace too.
std::string line_failure(const tool_options& options, session& s, const std::string& what,
                         peer_status status);
// Prints line_failure and returns EXIT_TRANSPORT.
int transport_failure(const tool_options& options, session& s, const std::string& what,
                      peer_status status);

// The sector numbers from first up to (not including) end.
std::vector<int32_t> sector_range(int32_t first, int32_t end);

}  // namespace tool
