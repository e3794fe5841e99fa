// read.cpp — copy a disc off the server into the cue/bin that chdman's extractcd writes.
//
// The track list gives each track's start and end only; the image file the host holds says the
// rest in its track metadata: each track's mode, whether its pregap is stored, its postgap. Each
// track is read from its first stored sector (the stored pregap, written as INDEX 00) to the end
// of its served range, and each sector is written as the bytes its mode keeps in a bin (the 2,048
// user bytes of a MODE1/2048 sector, for example). Unstored pregaps become PREGAP commands and
// postgaps POSTGAP commands, as extractcd writes them, so the copy equals extractcd's output byte
// for byte. With --raw every sector is written whole and data tracks as MODE1/2352 or MODE2/2352.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "host/disc_model.h"
#include "common/connection.h"
#include "common/image_tracks.h"
#include "common/options.h"
#include "common/output.h"
#include "tool/commands.h"
#include "tool/damage.h"
#include "tool/report.h"
#include "tool/session.h"

namespace tool {

namespace {

// A chdman track TYPE, the cue mode extractcd writes for it, and the part of a whole sector that a
// bin of that mode keeps.
struct track_mode {
    const char* type;
    const char* cue_mode;
    const char* raw_cue_mode;  // the same track with whole sectors
    uint32_t at, bytes;
};

const track_mode TRACK_MODES[] = {
    {"AUDIO", "AUDIO", "AUDIO", 0, 2352},
    {"MODE1", "MODE1/2048", "MODE1/2352", 16, 2048},
    {"MODE1_RAW", "MODE1/2352", "MODE1/2352", 0, 2352},
    {"MODE2", "MODE2/2336", "MODE2/2352", 16, 2336},
    {"MODE2_FORM_MIX", "MODE2/2336", "MODE2/2352", 16, 2336},
    {"MODE2_FORM1", "MODE2/2048", "MODE2/2352", 24, 2048},
    {"MODE2_FORM2", "MODE2/2324", "MODE2/2352", 24, 2324},
    {"MODE2_RAW", "MODE2/2352", "MODE2/2352", 0, 2352},
};

const track_mode* mode_of_type(const std::string& type)
{
    for (const track_mode& m : TRACK_MODES)
        if (type == m.type)
            return &m;
    return nullptr;
}

bool zero(const uint8_t* bytes, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The name the cue's FILE line gives the bin: as seen from the cue's directory. A bin written to
// standard output is named after the cue (copy.cue: copy.bin), where one would save it.
std::string cue_file_name(const std::string& bin, const std::string& cue)
{
    if (bin == "-") {
        std::string name = cue.substr(cue.rfind('/') == std::string::npos ? 0 : cue.rfind('/') + 1);
        size_t dot = name.rfind('.');
        return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".bin";
    }
    auto dir = [](const std::string& p) {
        size_t slash = p.rfind('/');
        return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    };
    if (dir(bin) == dir(cue))
        return bin.substr(dir(bin).size());
    if (!bin.empty() && bin[0] == '/')
        return bin;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + bin : bin;
}

// One track of the copy: what is read and how it is written.
struct copy_track {
    const track_mode* mode = nullptr;
    int32_t first = 0;          // first sector read: the stored pregap's, or the start
    int32_t start = 0;          // INDEX 01
    int32_t end = 0;            // one past the last sector read
    int32_t pregap_command = 0; // an unstored pregap
    int32_t postgap = 0;
    uint64_t first_frame = 0;   // in frames of the bin, where first lies
    uint64_t chd_frame = 0;     // in frames of the image, where first lies
    bool data = false;
};

// Lays the copy out from the server's track list and the image's metadata; they must agree.
bool plan_copy(const std::vector<track_info>& list, const std::vector<image_track>& meta,
               std::vector<copy_track>& plan, std::string& error)
{
    if (list.size() != meta.size()) {
        error = "the server lists " + std::to_string(list.size()) + " tracks, the image's metadata " +
                std::to_string(meta.size());
        return false;
    }
    int32_t previous_end = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        const image_track& m = meta[k];
        copy_track c;
        c.mode = mode_of_type(m.type);
        int32_t stored = m.pregap_stored ? m.pregap : 0;
        c.start = list[k].start;
        c.first = c.start - stored;
        c.end = c.start + (m.frames - stored);
        c.pregap_command = m.pregap_stored ? 0 : m.pregap;
        c.postgap = m.postgap;
        if (!c.mode || c.start - m.pregap != previous_end || c.end + m.postgap != list[k].end) {
            error = "track " + std::to_string(k + 1) + " (" + m.type +
                    ") of the image's metadata does not match the server's track list";
            return false;
        }
        previous_end = list[k].end;
        c.data = list[k].data;
        plan.push_back(c);
    }
    return true;
}

std::string cue_text(const std::string& bin_name, const std::vector<copy_track>& plan, bool raw)
{
    std::string cue = "FILE \"" + bin_name + "\" BINARY\n";
    for (size_t k = 0; k < plan.size(); ++k) {
        const copy_track& t = plan[k];
        char number[24];
        std::snprintf(number, sizeof number, "%02zu", k + 1);
        cue += std::string("  TRACK ") + number + " " + (raw ? t.mode->raw_cue_mode : t.mode->cue_mode) + "\n";
        if (t.pregap_command > 0)
            cue += "    PREGAP " + host::msf_text(t.pregap_command) + "\n";
        if (t.first < t.start)
            cue += "    INDEX 00 " + host::msf_text(int64_t(t.first_frame)) + "\n";
        cue += "    INDEX 01 " + host::msf_text(int64_t(t.first_frame) + (t.start - t.first)) + "\n";
        if (t.postgap > 0)
            cue += "    POSTGAP " + host::msf_text(t.postgap) + "\n";
    }
    return cue;
}

// Whether a reply is a sector the server could not serve although the image holds it: in the
// not-served form (zero bytes, behind the sync and header on a data track) while the image's own
// frame, decoded here, does not decode or holds bytes that are not zero where the track stores its
// sector (all 2,352 bytes of a raw or audio track, the sync and header aside on a raw data track;
// the user bytes at the head of the frame of a cooked one).
bool damaged(const copy_track& t, int32_t sector, const sector_reply& reply, local_image& local)
{
    if (!zero(reply.data.data(), t.data ? 16 : 0, RAW_SECTOR_BYTES))
        return false;
    const uint8_t* frame = local.frame(t.chd_frame + uint64_t(sector - t.first));
    if (!frame)
        return true;
    bool cooked = t.mode->at > 0;
    return cooked ? !zero(frame, 0, t.mode->bytes) : !zero(frame, t.data ? 16 : 0, RAW_SECTOR_BYTES);
}

// Whether the server completed a sector where the image stores none of its header: a raw data
// track's frame whose stored byte 1 is 0 (every frame of zeros among them) gets the generated sync
// and header, while chdman extractcd writes the frame as stored; the copy differs there.
bool completed(const copy_track& t, int32_t sector, local_image& local)
{
    if (!t.data || t.mode->at != 0)
        return false;
    const uint8_t* frame = local.frame(t.chd_frame + uint64_t(sector - t.first));
    return frame && frame[1] == 0;
}

}  // namespace

int run_read(const tool_options& options, const std::string& image, const read_options& ro)
{
    if (ro.out_cue == "-") {
        std::fprintf(stderr, "kalvo-host: --cue -: the cue sheet must go to a file (only --out may "
                             "be standard output)\n");
        return EXIT_USAGE;
    }
    if (ro.out_bin == "-" && ::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "kalvo-host: --out -: standard output is a terminal, and a disc image is "
                             "no text for it; redirect it (> copy.bin) or pipe it\n");
        return EXIT_USAGE;
    }
    std::vector<image_track> meta;
    local_image local;
    output_files out;
    int bin = -1, cue = -1;
    image_command command;
    command.outputs = {{"--out", ro.out_bin}, {"--cue", ro.out_cue}};
    command.prepare = [&](std::string& why) {
        if (!read_image_tracks(image, meta, why) || !local.open(image, why))
            return false;
        // Every output is there before the first unit goes out: a path that cannot be written
        // fails now, not after the whole disc.
        out.keep_partial(ro.keep_partial);
        bin = out.add(ro.out_bin, why);
        cue = bin < 0 ? -1 : out.add(ro.out_cue, why);
        if (cue < 0)
            why = "cannot create " + why;
        return cue >= 0;
    };
    session s;
    opened_image opened;
    int code = open_image_command(options, image, command, s, opened);
    if (code != EXIT_OK)
        return code;
    std::string error;
    // The signal handler kills the server while the session holds it, never a later process.
    struct server_for_signals {
        explicit server_for_signals(const session& s) { set_signal_server(s.spawned ? s.server.pid : 0); }
        ~server_for_signals() { set_signal_server(0); }
    } signal_server(s);
    std::vector<copy_track> plan;
    if (!plan_copy(opened.result.tracks, meta, plan, error)) {
        std::fprintf(stderr, "kalvo-host: %s\n", error.c_str());
        return EXIT_MISMATCH;
    }
    uint64_t total = 0, chd_frames = 0;
    for (size_t k = 0; k < plan.size(); ++k) {
        plan[k].first_frame = total;
        plan[k].chd_frame = chd_frames;
        total += uint64_t(std::max(0, plan[k].end - plan[k].first));
        chd_frames += (uint64_t(meta[k].frames) + 3) / 4 * 4;  // each track padded to 4 frames
    }
    const std::string sheet = cue_text(cue_file_name(ro.out_bin, ro.out_cue), plan, ro.raw);
    if (!out.write(cue, sheet.data(), sheet.size()))
        return EXIT_WRITE;

    progress bar = make_progress(options, "read", total);
    int64_t started = peer_now_us();
    uint64_t bytes = 0, damaged_count = 0, completed_count = 0;
    nlohmann::json damaged_json = nlohmann::json::array();
    std::vector<std::string> damaged_text;
    constexpr size_t DAMAGED_REPORT = 20;
    for (size_t k = 0; k < plan.size(); ++k) {
        const copy_track& t = plan[k];
        uint32_t at = ro.raw ? 0 : t.mode->at;
        uint32_t length = ro.raw ? RAW_SECTOR_BYTES : t.mode->bytes;
        bool write_failed = false;
        peer_status status = read_sectors(options, s, sector_range(t.first, t.end), &bar,
                                          [&](int32_t sector, const sector_reply& reply) {
                                              if (damaged(t, sector, reply, local)) {
                                                  ++damaged_count;
                                                  if (damaged_json.size() < DAMAGED_REPORT) {
                                                      damaged_json.push_back({{"sector", sector},
                                                                              {"track", k + 1}});
                                                      damaged_text.push_back(
                                                          std::to_string(sector) + " (track " +
                                                          std::to_string(k + 1) + ")");
                                                  }
                                              }
                                              completed_count += completed(t, sector, local);
                                              write_failed = !out.write(bin, reply.data.data() + at, length);
                                              bytes += length;
                                              return !write_failed;
                                          });
        if (write_failed) {
            progress_finish(bar);
            return EXIT_WRITE;
        }
        if (status != PEER_OK) {
            progress_finish(bar);
            return transport_failure(options, s, "reading sectors (no copy written)", status);
        }
    }
    progress_finish(bar);
    const bool refused = damaged_count > 0 && !ro.allow_damaged;
    if (damaged_count > 0) {
        std::string list;
        for (const std::string& d : damaged_text)
            list += (list.empty() ? "" : ", ") + d;
        std::fprintf(stderr,
                     "kalvo-host: %" PRIu64 " sectors not served (zero data where the image's own "
                     "frames hold other data or do not decode: a damaged hunk?): %s%s\n",
                     damaged_count, list.c_str(), damaged_count > damaged_text.size() ? ", ..." : "");
        std::fprintf(stderr, refused ? "kalvo-host: no copy written (--allow-damaged writes it, those "
                                       "sectors zero)\n"
                                     : "kalvo-host: the copy holds them as zero bytes\n");
    }
    if (completed_count > 0)
        std::fprintf(stderr,
                     "kalvo-host: %" PRIu64 " sectors of raw data tracks were stored without a header "
                     "(byte 1 zero); the server sent them with the generated sync and header, so "
                     "the copy differs there from what chdman extractcd writes\n",
                     completed_count);
    if (refused)
        out.discard();
    else if (!out.commit())
        return EXIT_WRITE;
    double seconds = double(peer_now_us() - started) / 1e6;
    nlohmann::json json = {{"image", image},
                           {"banner", banner_json(s)},
                           {"bin", ro.out_bin},
                           {"cue", ro.out_cue},
                           {"written", !refused},
                           {"sectors", total},
                           {"bytes", bytes},
                           {"damaged_sectors", damaged_count},
                           {"header_generated_sectors", completed_count},
                           {"first_damaged", damaged_json},
                           {"seconds", seconds},
                           {"sectors_per_s", seconds > 0 ? double(total) / seconds : 0.0}};
    std::string where = refused ? std::string("nothing written")
                                : (ro.out_bin == "-" ? std::string("standard output") : ro.out_bin) +
                                      ", " + ro.out_cue;
    if (damaged_count)
        where = std::to_string(damaged_count) + " not served; " + where;
    if (!options.json)
        std::printf("%sread %" PRIu64 " sectors of %zu tracks in %.1f s (%.1f sectors/s): %s\n",
                    summary_connection(options, s).c_str(), total, plan.size(), seconds,
                    seconds > 0 ? double(total) / seconds : 0.0, where.c_str());
    return finish_command(options, s, json, refused ? EXIT_DAMAGED : EXIT_OK);
}

}  // namespace tool
