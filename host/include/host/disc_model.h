// disc_model.h — what the server must send for a disc, worked out from the cue sheet (or cdrdao
// .toc) and the files that the CHD was made from, without looking at the CHD; or from tracks laid
// out elsewhere with a reader of their stored bytes.
//
// The model lays the cue's tracks out on the server's sector line the way chdman's CD track
// metadata makes the server lay them out: a pregap held in the file (INDEX 00 before INDEX 01) is
// stored in the CHD and served from it, a PREGAP command adds sectors that are not stored, a
// POSTGAP extends the track's end. For any sector number it gives the exact 2,353-byte reply
// (status byte and raw sector: a cooked track's sectors rebuilt whole, with sync, header,
// subheader, EDC and parity as a disc holds them), and it gives the track list that the open must
// answer with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/peer.h"

namespace host {

// The cue's track modes, each a way the server rebuilds its sectors.
enum class model_kind : uint8_t {
    audio,        // AUDIO: 2,352 bytes, little-endian samples as in the bin
    mode1,        // MODE1/2048: the user data behind sync and header, EDC and parity generated
    raw,          // MODE1/2352: 2,352 bytes as stored (header generated when byte 1 is 0)
    mode2_raw,    // MODE2/2352: the same, on a mode 2 track
    mode2,        // MODE2/2336: sync and a mode 2 header in front of the stored bytes
    mode2_form1,  // MODE2/2048: form 1 subheader, EDC and parity generated
    mode2_form2,  // MODE2/2324: form 2 subheader and EDC generated
};

struct model_track {
    int number = 0;           // the cue's TRACK number
    std::string cue_mode;     // as written in the cue, e.g. "MODE1/2352"
    model_kind kind = model_kind::raw;
    int32_t pregap = 0;       // sectors between the previous track's end and start
    bool pregap_stored = false;  // the pregap came from INDEX 00 and is in the file
    int32_t postgap = 0;
    int32_t start = 0;        // first served sector
    int32_t length = 0;       // served sectors
    int32_t end = 0;          // one past the postgap
    int32_t frames = 0;       // frames chdman stores for the track (stored pregap included)

    // Where the first served sector lies: file index, byte offset, bytes per sector in the file.
    size_t file = 0;
    uint64_t offset = 0;
    uint32_t sector_bytes = 2352;
    uint32_t stride = 0;   // bytes from one sector to the next in the file; 0: sector_bytes
    bool swapped = false;  // audio stored as big-endian samples (a cdrdao audio file, a CHD)

    bool is_data() const { return kind != model_kind::audio; }
    // Sectors served from the file: the stored pregap and the track proper.
    int32_t stored_pregap() const { return pregap_stored ? pregap : 0; }
    bool serves(int32_t sector) const
    {
        return sector >= start - stored_pregap() && sector - start < length;
    }
};

// Reads the track.sector_bytes bytes that the source stores for a served sector into out;
// false, with error set, when it cannot.
using stored_reader =
    std::function<bool(const model_track& track, int32_t sector, uint8_t* out, std::string& error)>;

class disc_model {
public:
    disc_model() = default;
    disc_model(disc_model&& other) noexcept;
    disc_model& operator=(disc_model&& other) noexcept;
    disc_model(const disc_model&) = delete;
    disc_model& operator=(const disc_model&) = delete;
    ~disc_model();

    // Parses the cue sheet, or the cdrdao table of contents when the name ends in ".toc", and
    // opens its files (paths relative to its directory). On failure returns false and says why in
    // error, naming the line where there is one.
    bool load(const std::string& cue_path, std::string& error);

    // Tracks already laid out (numbers, kinds, gaps, start, length, end); their stored bytes come
    // from reader, with offset and file left to it.
    void set_tracks(std::vector<model_track> tracks, stored_reader reader);

    const std::vector<model_track>& tracks() const { return tracks_; }
    const std::vector<std::string>& files() const { return files_; }

    // The track list the open must answer with.
    std::vector<track_info> track_list() const;

    // Index into tracks() of the track a sector belongs to, chosen as the server chooses it:
    // pregap sectors go to the track after them, postgap sectors to the track before, sectors
    // past the last end to the last track. -1 when there are no tracks.
    int track_of(int32_t sector) const;

    // The exact reply for a sector: status byte and 2,352 bytes. Returns false only when the
    // source file cannot be read (error says why); the reply is then incomplete.
    bool expected_reply(int32_t sector, uint8_t* reply, std::string& error) const;

    // One past the last sector of the last track.
    int32_t disc_end() const { return tracks_.empty() ? 0 : tracks_.back().end; }

private:
    bool read_stored(const model_track& track, int32_t sector, uint8_t* out, std::string& error) const;

    std::vector<model_track> tracks_;
    std::vector<std::string> files_;
    std::vector<int> fds_;
    stored_reader reader_;
};

// Writes the sync pattern and header of a sector number over out[0..15]: 00, ten FF, 00, then BCD
// minute, second, frame of sector + 150 (below 0 wrapped by 100 minutes, as the server does), then
// the mode byte.
void model_sector_header(int32_t sector, uint8_t* out, uint8_t mode = 1);

// Whether data (2,352 bytes) is the form the server answers a sector with when it cannot serve
// it: zero bytes, behind the generated sync and header on a data track.
bool is_not_served_form(int32_t sector, const model_track& track, const uint8_t* data);

// The cue mode of a model kind ("MODE2/2336"), its bytes per sector in a bin, and the mode byte
// of the headers the server generates on such a track.
const char* cue_mode_of(model_kind kind);
uint32_t cue_sector_bytes(model_kind kind);
uint8_t sector_mode_of(model_kind kind);

// The kind of a track type as chdman's metadata and cdrdao name it ("MODE2_FORM1"); false for
// none.
bool kind_of_type(const std::string& type, model_kind& kind);

// MM:SS:FF of a count of sectors (75 a second), as cue sheets write it.
std::string msf_text(int64_t sectors);

}  // namespace host
