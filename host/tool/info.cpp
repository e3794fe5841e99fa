// info.cpp — open an image on the server and show what it answered: the track list, or the open
// error with its meaning, and what the open cost on the line.

#include <cinttypes>
#include <cstdio>

#include "host/disc_model.h"
#include "common/connection.h"
#include "common/options.h"
#include "common/output.h"
#include "tool/commands.h"
#include "tool/report.h"
#include "tool/session.h"

namespace tool {

namespace {

// Opens one image through open_image_command and reports the answer twice over: as a JSON object
// that is built whatever the output form, and as text unless --json is given. tracks_json and
// print_tracks walk the same track list and derive each length from its bounds. A refused open is
// a result here, not an early return: its code and meaning take the place of the tracks. Both
// outcomes end in finish_command, which gets the JSON and the exit code.
nlohmann::json tracks_json(const std::vector<track_info>& tracks)
{
    nlohmann::json list = nlohmann::json::array();
    for (size_t k = 0; k < tracks.size(); ++k) {
        const track_info& t = tracks[k];
        // end is exclusive: a track with start 150 and end 450 has 300 sectors. start is widened
        // to 64 bits along with end, so the subtraction cannot overflow 32 bits.
        list.push_back({{"number", k + 1},
                        {"data", t.data},
                        {"start", t.start},
                        {"end", t.end},
                        {"sectors", int64_t(t.end) - t.start},
                        {"length", msf_json(int64_t(t.end) - t.start)}});
    }
    return list;
}

void print_tracks(const std::vector<track_info>& tracks)
{
    std::printf("%-5s %-5s %9s %9s %9s %9s\n", "track", "type", "start", "end", "sectors", "length");
    for (size_t k = 0; k < tracks.size(); ++k) {
        const track_info& t = tracks[k];
        int64_t sectors = int64_t(t.end) - t.start;
        std::printf("%5zu %-5s %9d %9d %9" PRId64 " %9s\n", k + 1, t.data ? "data" : "audio",
                    t.start, t.end, sectors, host::msf_text(sectors).c_str());
    }
}

}  // namespace

int run_info(const tool_options& options, const std::string& image)
{
    image_command command;
    // The r.opened branches below need a refused open to come back as a result with EXIT_OK; with
    // any other code the function returns before them.
    command.reports_refusal = true;
    session s;
    opened_image opened;
    int code = open_image_command(options, image, command, s, opened);
    if (code != EXIT_OK)
        return code;
    const open_result& r = opened.result;
    nlohmann::json json = {{"image", image},
                           {"banner", banner_json(s)},
                           {"opened", r.opened},
                           {"open_ms", double(r.elapsed_us) / 1000.0},
                           {"file_requests", r.file_requests},
                           {"file_bytes", r.file_bytes}};
    if (r.opened) {
        json["tracks"] = tracks_json(r.tracks);
        // The last track's end is the disc's length; the empty check is needed because back() on
        // an empty vector is undefined.
        int64_t total = r.tracks.empty() ? 0 : r.tracks.back().end;
        json["disc_sectors"] = total;
        json["disc_length"] = msf_json(total);
    } else {
        json["open_error"] = {{"code", r.error_code}, {"message", open_error_meaning(r.error_code)}};
    }
    if (!options.json) {
        std::printf("%s%s\n", summary_connection(options, s).c_str(), image.c_str());
        if (r.opened) {
            print_tracks(r.tracks);
            int64_t total = r.tracks.empty() ? 0 : r.tracks.back().end;
            std::printf("disc: %" PRId64 " sectors (%s)\n", total, host::msf_text(total).c_str());
        } else {
            std::printf("open error %u: %s\n", r.error_code, open_error_meaning(r.error_code).c_str());
        }
        std::printf("open took %.1f ms, %" PRIu64 " file requests, %" PRIu64 " bytes\n",
                    double(r.elapsed_us) / 1000.0, r.file_requests, r.file_bytes);
    }
    return finish_command(options, s, json, r.opened ? EXIT_OK : EXIT_OPEN_ERROR);
}

}  // namespace tool
