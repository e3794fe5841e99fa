// check_image.cpp — the CHD that check-host holds, the same file as the host under test's.
//
// The checker must ask for the ranges a server reads, so it opens the image with our own CHD
// reader over a file object that notes every read: the open's (header, map), the track
// metadata's, and each hunk's when it is first decoded. The replies a server gives for each
// sector come from the image's own decode here (the model verify uses without a reference).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "check/check_image.h"
#include "common/image_model.h"
#include "chd.h"
#include "host/peer.h"

namespace tool {

constexpr uint32_t CD_FRAME_BYTES = 2448;

struct check_image {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    core_file file{};
    uint64_t position = 0;
    std::vector<check_range> log;  // the reads since it was last taken
    chd_file* chd = nullptr;
    uint32_t frames_per_hunk = 1;
    std::vector<check_range> open_ranges;
    std::vector<uint8_t> scratch;  // one decoded hunk
    host::disc_model model;
};

void check_image_deleter::operator()(check_image* image) const
{
    chd_close(image->chd);
    if (image->bytes)
        ::munmap(const_cast<uint8_t*>(image->bytes), image->size);
    delete image;
}

namespace {

check_image* image_of(core_file* file) { return static_cast<check_image*>(file->argp); }

uint64_t noted_size(core_file* file) { return image_of(file)->size; }

size_t noted_read(void* buffer, size_t size, size_t count, core_file* file)
{
    check_image& image = *image_of(file);
    if (size == 0 || image.position >= image.size)
        return 0;
    uint64_t n = std::min<uint64_t>(uint64_t(size) * count, image.size - image.position);
    std::memcpy(buffer, image.bytes + image.position, size_t(n));
    image.log.push_back({uint32_t(image.position), uint32_t(n), ""});
    image.position += n;
    return size_t(n / size);
}

int noted_close(core_file*) { return 0; }

int noted_seek(core_file* file, int64_t offset, int whence)
{
    check_image& image = *image_of(file);
    image.position = whence == SEEK_SET   ? uint64_t(offset)
                     : whence == SEEK_CUR ? image.position + uint64_t(offset)
                                          : image.size + uint64_t(offset);
    return 0;
}

// The log since the last call, each range named.
std::vector<check_range> take_log(check_image& image, const std::string& purpose)
{
    std::vector<check_range> ranges = std::move(image.log);
    image.log.clear();
    for (check_range& r : ranges)
        r.purpose = purpose;
    return ranges;
}

bool map_file(const std::string& path, check_image& image, std::string& error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        error = path + ": " + (fd < 0 ? std::strerror(errno) : "empty or unreadable");
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        error = path + ": mmap: " + std::strerror(errno);
        return false;
    }
    image.bytes = static_cast<const uint8_t*>(map);
    image.size = size_t(st.st_size);
    return true;
}

// What a server reads to open the image: the header and map, then the track metadata.
bool note_open(check_image& image, const std::string& path, std::string& error)
{
    image.file = {&image, noted_size, noted_read, noted_close, noted_seek};
    chd_error e = chd_open_core_file(&image.file, CHD_OPEN_READ, nullptr, &image.chd);
    if (e != CHDERR_NONE) {
        image.chd = nullptr;
        error = path + ": " + chd_error_string(e);
        return false;
    }
    image.open_ranges = take_log(image, "header");
    for (size_t k = 1; k < image.open_ranges.size(); ++k)
        image.open_ranges[k].purpose = "map";
    char text[256];
    for (uint32_t index = 0;; ++index) {
        if (chd_get_metadata(image.chd, CDROM_TRACK_METADATA2_TAG, index, text, sizeof text, nullptr,
                             nullptr, nullptr) != CHDERR_NONE &&
            chd_get_metadata(image.chd, CDROM_TRACK_METADATA_TAG, index, text, sizeof text, nullptr,
                             nullptr, nullptr) != CHDERR_NONE)
            break;
    }
    std::vector<check_range> metadata = take_log(image, "track metadata");
    image.open_ranges.insert(image.open_ranges.end(), metadata.begin(), metadata.end());
    const chd_header* header = chd_get_header(image.chd);
    image.frames_per_hunk = std::max<uint32_t>(1, header->hunkbytes / CD_FRAME_BYTES);
    image.scratch.resize(header->hunkbytes);
    return true;
}

}  // namespace

check_image_ptr load_check_image(const std::string& path, std::string& error)
{
    check_image_ptr image(new check_image);
    if (!map_file(path, *image, error) || !note_open(*image, path, error) ||
        !load_image_model(path, image->model, error))
        return nullptr;
    return image;
}

uint64_t image_size(const check_image& image) { return image.size; }
const uint8_t* image_bytes(const check_image& image) { return image.bytes; }
const std::vector<check_range>& image_open_ranges(const check_image& image) { return image.open_ranges; }

int64_t image_hunk_of(const check_image& image, int32_t sector)
{
    const int k = image.model.track_of(sector);
    if (k < 0)
        return -1;
    const host::model_track& t = image.model.tracks()[size_t(k)];
    if (!t.serves(sector))
        return -1;
    const int64_t frame = int64_t(t.offset) + (int64_t(sector) - t.start);
    return frame / image.frames_per_hunk;
}

std::vector<check_range> image_hunk_ranges(check_image& image, uint32_t hunk)
{
    image.log.clear();
    chd_read(image.chd, hunk, image.scratch.data());
    return take_log(image, "hunk " + std::to_string(hunk));
}

std::vector<uint8_t> image_track_list(const check_image& image)
{
    const std::vector<track_info> tracks = image.model.track_list();
    std::vector<uint8_t> frame(KALVO_REPLY_HEAD + KALVO_TRACK_LIST_MAX_BYTES);
    frame.resize(kalvo_encode_track_list(tracks.data(), tracks.size(), frame.data(), frame.size()));
    return frame;
}

bool image_sector_reply(const check_image& image, int32_t sector, uint8_t* reply, std::string& error)
{
    return image.model.expected_reply(sector, reply, error);
}

}  // namespace tool
