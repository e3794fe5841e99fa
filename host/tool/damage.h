// damage.h — the image's frames decoded on this side of the line, and the damaged sectors they show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/local_chd.h"
#include "host/disc_model.h"
#include "host/peer.h"

namespace tool {

// The image's own frames, decoded here with the CHD library: what a sector the
// server answered as not served should have been.
class local_image {
public:
    local_image() = default;
    local_image(const local_image&) = delete;
    local_image& operator=(const local_image&) = delete;
    bool open(const std::string& path, std::string& error);
    // The stored bytes of a frame (2,352 of sector, then subcode), or null when its hunk does not
    // decode here (a CRC or codec failure) or lies beyond the image.
    const uint8_t* frame(uint64_t index);

private:
    local_chd image;
    uint32_t hunk_bytes = 0, unit_bytes = 0, hunks = 0;
    int64_t cached_hunk = -1;
    bool cached_ok = false;
    std::vector<uint8_t> hunk;
};

// The replies of a command that reads without comparing (bench, stats) that came in the
// not-served form while their hunks do not decode on this machine either: the CHD file itself is
// damaged.
class damage_watch {
public:
    bool open(const std::string& image, std::string& error);
    void note(int32_t sector, const sector_reply& reply);
    size_t count() const { return damaged; }
    // Says what was found on standard error; EXIT_DAMAGED when anything, else EXIT_OK.
    int report(const std::string& image) const;

private:
    host::disc_model own;
    size_t damaged = 0;
    std::vector<std::string> first;
};

}  // namespace tool
