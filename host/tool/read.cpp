// read.cpp — copy a disc off the server into a cue/bin that chdman accepts.
//
// The track list gives each track's start and end only, so every track is read from its start to
// its end (a postgap comes along as the zero sectors the server sends for it) and the gap before
// each start is written as a PREGAP command. A disc made from the written cue therefore has the
// same track list and the same replies. A lone data track whose sectors all carry the server's
// generated mode-1 header and no EDC/ECC came from a 2,048-byte track; it is written back as
// MODE1/2048, as chdman's extractcd would write it.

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

constexpr size_t COOKED_BYTES = 2048;
constexpr size_t COOKED_TAIL_AT = 16 + COOKED_BYTES;

struct track_shape {
    uint64_t sectors = 0;
    uint64_t mode1_cooked = 0;  // header mode 1 and an all-zero tail
    uint64_t mode2 = 0;
};

void classify(const sector_reply& reply, track_shape& shape)
{
    ++shape.sectors;
    const uint8_t* raw = reply.data.data();
    if (raw[15] == 2)
        ++shape.mode2;
    bool tail_zero = true;
    for (size_t i = COOKED_TAIL_AT; i < RAW_SECTOR_BYTES && tail_zero; ++i)
        tail_zero = raw[i] == 0;
    if (raw[15] == 1 && tail_zero)
        ++shape.mode1_cooked;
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

// Rewrites the track's 2,352-byte sectors from base on as their 2,048 user bytes, in place.
bool compact_cooked(int fd, uint64_t base, uint64_t sectors)
{
    uint8_t sector[RAW_SECTOR_BYTES];
    for (uint64_t i = 0; i < sectors; ++i) {
        if (::pread(fd, sector, RAW_SECTOR_BYTES, off_t(base + i * RAW_SECTOR_BYTES)) !=
            ssize_t(RAW_SECTOR_BYTES))
            return false;
        if (!write_all_fd(fd, sector + 16, COOKED_BYTES, base + i * COOKED_BYTES))
            return false;
    }
    return ::ftruncate(fd, off_t(base + sectors * COOKED_BYTES)) == 0;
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

struct written_track {
    std::string mode;
    int32_t pregap = 0;
    uint64_t first_frame = 0;  // INDEX 01, in frames of the file
};

bool write_cue(const std::string& path, const std::string& bin_name,
               const std::vector<written_track>& tracks)
{
    std::ofstream cue(path, std::ios::trunc);
    cue << "FILE \"" << bin_name << "\" BINARY\n";
    for (size_t k = 0; k < tracks.size(); ++k) {
        char number[24];
        std::snprintf(number, sizeof number, "%02zu", k + 1);
        cue << "  TRACK " << number << " " << tracks[k].mode << "\n";
        if (tracks[k].pregap > 0)
            cue << "    PREGAP " << host::msf_text(tracks[k].pregap) << "\n";
        cue << "    INDEX 01 " << host::msf_text(int64_t(tracks[k].first_frame)) << "\n";
    }
    cue.close();
    return bool(cue);
}

}  // namespace

int run_read(const tool_options& options, const std::string& image, const read_options& ro)
{
    session s;
    opened_image opened;
    int code = start_image_command(options, s, image, opened);
    if (code != EXIT_OK)
        return code;
    const std::vector<track_info>& tracks = opened.result.tracks;

    int fd = ::open(ro.out_bin.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "kalvo-host: %s: %s\n", ro.out_bin.c_str(), std::strerror(errno));
        return EXIT_USAGE;
    }
    uint64_t total = 0;
    for (const track_info& t : tracks)
        total += uint64_t(std::max(0, t.end - t.start));
    progress bar = make_progress(options, "read", total);
    int64_t started = peer_now_us();

    std::vector<written_track> written;
    uint64_t bytes = 0, frames = 0;
    int32_t previous_end = 0;
    for (const track_info& t : tracks) {
        written_track w;
        w.pregap = std::max(0, t.start - previous_end);
        w.first_frame = frames;
        previous_end = t.end;
        uint64_t base = bytes;
        track_shape shape;
        bool write_failed = false;
        peer_status status = read_sectors(options, s, sector_range(t.start, t.end), &bar,
                                          [&](int32_t, const sector_reply& reply) {
                                              classify(reply, shape);
                                              write_failed = !write_all_fd(fd, reply.data.data(),
                                                                           RAW_SECTOR_BYTES, bytes);
                                              bytes += RAW_SECTOR_BYTES;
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
        bool cooked = t.data && !ro.raw && tracks.size() == 1 && shape.sectors > 0 &&
                      shape.mode1_cooked == shape.sectors;
        if (cooked) {
            if (!compact_cooked(fd, base, shape.sectors)) {
                ::close(fd);
                std::fprintf(stderr, "kalvo-host: %s: %s\n", ro.out_bin.c_str(), std::strerror(errno));
                return EXIT_USAGE;
            }
            bytes = base + shape.sectors * COOKED_BYTES;
        }
        w.mode = !t.data ? "AUDIO"
                 : cooked ? "MODE1/2048"
                 : shape.mode2 * 2 > shape.sectors ? "MODE2/2352"
                                                   : "MODE1/2352";
        frames += shape.sectors;
        written.push_back(w);
    }
    progress_finish(bar);
    ::close(fd);
    if (!write_cue(ro.out_cue, cue_file_name(ro.out_bin, ro.out_cue), written)) {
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
                    banner_text(s).c_str(), total, tracks.size(), seconds,
                    seconds > 0 ? double(total) / seconds : 0.0, ro.out_bin.c_str(),
                    ro.out_cue.c_str());
    return finish_command(options, s, json, EXIT_OK);
}

}  // namespace tool
