// image_tracks.h — what the image file's header and CD track metadata say, read here before any
// of it crosses the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// One CD track as the image's metadata describes it.
struct image_track {
    std::string type;  // chdman's TYPE, e.g. "MODE2_FORM1"
    int frames = 0;    // stored frames, a stored pregap included
    int pregap = 0;
    bool pregap_stored = false;  // PGTYPE begins with 'V'
    int postgap = 0;
};
// What in an image file's header keeps the server from opening it, found before any of it
// crosses the line. what is "" when nothing does.
struct image_problem {
    std::string what;        // e.g. "not a CHD file", "uses codec cdzs, which ..."
    uint8_t open_error = 0;  // the open error the server would answer
    bool local = false;      // the file itself cannot be read here
};
image_problem check_image_header(const std::string& path);

// Reads the CD track metadata of a local CHD file; false (error says why) when it has none.
bool read_image_tracks(const std::string& path, std::vector<image_track>& tracks, std::string& error);

}  // namespace tool
