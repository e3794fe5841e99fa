// check_image.h — the CHD check-host holds: its bytes, the ranges a server reads of it, the replies
// it implies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tool {

struct check_range {
    uint32_t offset = 0;
    uint32_t length = 0;
    std::string purpose;  // "header", "map", "metadata", "hunk 3", ...
    int retry = 0;        // how many damaged frames led to this request
};

struct check_image;  // the local CHD: its bytes, what a server reads of it, the replies it implies
struct check_image_deleter {
    void operator()(check_image* image) const;
};
using check_image_ptr = std::unique_ptr<check_image, check_image_deleter>;

check_image_ptr load_check_image(const std::string& path, std::string& error);
uint64_t image_size(const check_image& image);
const uint8_t* image_bytes(const check_image& image);
// The reads of a server's open, in its order.
const std::vector<check_range>& image_open_ranges(const check_image& image);
// The hunk a sector is served from, -1 for sectors not stored (gaps, outside the disc).
int64_t image_hunk_of(const check_image& image, int32_t sector);
// The ranges a decode of that hunk reads.
std::vector<check_range> image_hunk_ranges(check_image& image, uint32_t hunk);
// The whole MSG_TRACK_LIST frame.
std::vector<uint8_t> image_track_list(const check_image& image);
bool image_sector_reply(const check_image& image, int32_t sector, uint8_t* reply, std::string& error);

}  // namespace tool
