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
#include <fstream>

#include "host/disc_model.h"
#include "tool.h"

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

bool write_all_fd(int fd, const uint8_t* bytes, size_t length, uint64_t at)
{
    while (length > 0) {
        ssize_t n = ::pwrite(fd, bytes, length, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= size_t(n);
        at += uint64_t(n);
    }
    return true;
}

std::string cue_file_name(const std::string& bin, const std::string& cue)
{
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
        plan.push_back(c);
    }
    return true;
}

bool write_cue(const std::string& path, const std::string& bin_name,
               const std::vector<copy_track>& plan, bool raw)
{
    std::ofstream cue(path, std::ios::trunc);
    cue << "FILE \"" << bin_name << "\" BINARY\n";
    for (size_t k = 0; k < plan.size(); ++k) {
        const copy_track& t = plan[k];
        char number[24];
        std::snprintf(number, sizeof number, "%02zu", k + 1);
        cue << "  TRACK " << number << " " << (raw ? t.mode->raw_cue_mode : t.mode->cue_mode) << "\n";
        if (t.pregap_command > 0)
            cue << "    PREGAP " << host::msf_text(t.pregap_command) << "\n";
        if (t.first < t.start)
            cue << "    INDEX 00 " << host::msf_text(int64_t(t.first_frame)) << "\n";
        cue << "    INDEX 01 " << host::msf_text(int64_t(t.first_frame) + (t.start - t.first)) << "\n";
        if (t.postgap > 0)
            cue << "    POSTGAP " << host::msf_text(t.postgap) << "\n";
    }
    cue.close();
    return bool(cue);
}

}  // namespace

int run_read(const tool_options& options, const std::string& image, const read_options& ro)
{
    std::vector<image_track> meta;
    std::string error;
    if (!read_image_tracks(image, meta, error)) {
        std::fprintf(stderr, "kalvo-host: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    session s;
    opened_image opened;
    int code = start_image_command(options, s, image, opened);
    if (code != EXIT_OK)
        return code;
    std::vector<copy_track> plan;
    if (!plan_copy(opened.result.tracks, meta, plan, error)) {
        std::fprintf(stderr, "kalvo-host: %s\n", error.c_str());
        return EXIT_MISMATCH;
    }

    int fd = ::open(ro.out_bin.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "kalvo-host: %s: %s\n", ro.out_bin.c_str(), std::strerror(errno));
        return EXIT_USAGE;
    }
    uint64_t total = 0;
    for (const copy_track& t : plan)
        total += uint64_t(std::max(0, t.end - t.first));
    progress bar = make_progress(options, "read", total);
    int64_t started = peer_now_us();

    uint64_t bytes = 0, frames = 0;
    for (copy_track& t : plan) {
        t.first_frame = frames;
        uint32_t at = ro.raw ? 0 : t.mode->at;
        uint32_t length = ro.raw ? RAW_SECTOR_BYTES : t.mode->bytes;
        bool write_failed = false;
        peer_status status = read_sectors(options, s, sector_range(t.first, t.end), &bar,
                                          [&](int32_t, const sector_reply& reply) {
                                              write_failed = !write_all_fd(fd, reply.data.data() + at,
                                                                           length, bytes);
                                              bytes += length;
                                              ++frames;
                                              return !write_failed;
                                          });
        if (write_failed || status != PEER_OK) {
            ::close(fd);
            if (write_failed) {
                std::fprintf(stderr, "kalvo-host: %s: %s\n", ro.out_bin.c_str(), std::strerror(errno));
                return EXIT_USAGE;
            }
            return transport_failure("reading sectors", status);
        }
    }
    progress_finish(bar);
    ::close(fd);
    if (!write_cue(ro.out_cue, cue_file_name(ro.out_bin, ro.out_cue), plan, ro.raw)) {
        std::fprintf(stderr, "kalvo-host: cannot write %s\n", ro.out_cue.c_str());
        return EXIT_USAGE;
    }
    double seconds = double(peer_now_us() - started) / 1e6;
    nlohmann::json json = {{"image", image},
                           {"banner", banner_json(s)},
                           {"bin", ro.out_bin},
                           {"cue", ro.out_cue},
                           {"sectors", total},
                           {"bytes", bytes},
                           {"seconds", seconds},
                           {"sectors_per_s", seconds > 0 ? double(total) / seconds : 0.0}};
    if (!options.json)
        std::printf("%s\nread %" PRIu64 " sectors of %zu tracks in %.1f s (%.1f sectors/s): %s, %s\n",
                    banner_text(s).c_str(), total, plan.size(), seconds,
                    seconds > 0 ? double(total) / seconds : 0.0, ro.out_bin.c_str(),
                    ro.out_cue.c_str());
    return finish_command(options, s, json, EXIT_OK);
}

}  // namespace tool
