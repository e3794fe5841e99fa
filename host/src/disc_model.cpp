// disc_model.cpp — the expected replies of a disc, from its cue sheet (or cdrdao .toc) and
// bin/iso/wav files.
//
// How a cue becomes tracks follows what chdman writes as CD track metadata, checked against
// `chdman info -v`: within one FILE the tracks are read one after another from the file's start;
// a track holds the frames from its INDEX 01 up to the next track's first index (INDEX 00 when it
// has one), plus its own INDEX 00..01 pregap; the last track of a file takes the rest of the file.
// A PREGAP command makes the pregap unstored, and then chdman ignores that track's INDEX 00. The
// server lays the metadata out on its sector line: each pregap starts at the previous track's end,
// a stored pregap is served from the file as the track's own mode, and POSTGAP sectors follow the
// served range.
//
// The file types chdman 0.251 takes in a cue: BINARY; WAVE, whose samples follow the RIFF
// header in the "data" chunk; MOTOROLA, which it reads exactly as BINARY (its audio comes out of
// the CHD as the file holds it, not byte-swapped), and so does this model.
//
// A cdrdao .toc is read as chdman 0.251 reads it (parse_toc_file says how it reads a FILE,
// AUDIOFILE or DATAFILE line's words, which is not always what cdrdao meant); a track's RW or
// RW_RAW subchannel adds 96 bytes to every frame in its file; START gives a pregap that is not
// stored (chdman takes the track's whole length as served), PREGAP and SWAP are ignored, and audio
// files hold big-endian samples, as cdrdao writes them.
//
// A disc holds every data sector whole, so a sector of a cooked mode is what the bin holds placed
// where it lies in the 2,352 bytes, the rest generated (ECMA-130):
//   MODE1/2048  16..2063 stored; mode 1 header, EDC of 0..2063 at 2064, 8 zero bytes, P/Q parity
//   MODE2/2336  16..2351 stored; mode 2 header
//   MODE2/2048  24..2071 stored; mode 2 header, subheader 00 00 08 00 twice, EDC of 16..2071 at
//               2072, P/Q parity with the header taken as zero
//   MODE2/2324  24..2347 stored; mode 2 header, subheader 00 00 20 00 twice, EDC of 16..2347 at 2348

#include "host/disc_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "cdrom.h"
#include "kalvo_wire.h"

namespace host {

namespace {

constexpr int32_t MSF_LEAD_IN = 150;  // sector 0 is at 00:02:00
constexpr int64_t MSF_WRAP = 450000;  // 100 minutes of sectors

// One TRACK of the cue as written, before layout.
struct cue_track {
    int number = 0;
    std::string mode;
    size_t file = 0;
    std::optional<int32_t> index0;
    std::optional<int32_t> index1;
    int32_t pregap_command = 0;
    bool has_pregap_command = false;
    int32_t postgap = 0;
    int line = 0;
};

// A file of the cue: where its sectors begin and how many bytes of them it holds.
struct source_file {
    std::string path;
    bool wave = false;
    uint64_t base = 0;
    uint64_t bytes = 0;
};

bool parse_msf(const std::string& text, int32_t& frames)
{
    unsigned m = 0, s = 0, f = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u:%u:%u%c", &m, &s, &f, &tail) != 3 || s > 59 || f > 74)
        return false;
    frames = int32_t((m * 60 + s) * 75 + f);
    return true;
}

// Reads the next word of a cue line; a double-quoted word may hold spaces.
std::string next_word(std::istringstream& in)
{
    in >> std::ws;
    if (in.peek() != '"') {
        std::string word;
        in >> word;
        return word;
    }
    in.get();
    std::string word;
    std::getline(in, word, '"');
    return word;
}

// How each mode's sectors are rebuilt: where the bin's bytes go, the mode byte, the form's
// subheader submode (0: none generated), the EDC's range and whether P/Q parity follows.
struct mode_layout {
    model_kind kind;
    const char* cue_mode;
    uint32_t bytes;     // per sector in the bin
    uint32_t at;        // where they go in the sector
    uint8_t mode;
    uint8_t submode;
    uint32_t edc_from, edc_to;  // EDC of [from, to) stored at to; to 0: none
    bool parity;
};

const mode_layout LAYOUTS[] = {
    {model_kind::audio, "AUDIO", 2352, 0, 0, 0, 0, 0, false},
    {model_kind::mode1, "MODE1/2048", 2048, 16, 1, 0, 0, 2064, true},
    {model_kind::raw, "MODE1/2352", 2352, 0, 1, 0, 0, 0, false},
    {model_kind::mode2_raw, "MODE2/2352", 2352, 0, 2, 0, 0, 0, false},
    {model_kind::mode2, "MODE2/2336", 2336, 16, 2, 0, 0, 0, false},
    {model_kind::mode2_form1, "MODE2/2048", 2048, 24, 2, 0x08, 16, 2072, true},
    {model_kind::mode2_form2, "MODE2/2324", 2324, 24, 2, 0x20, 16, 2348, false},
};

const mode_layout& layout_of(model_kind kind)
{
    for (const mode_layout& l : LAYOUTS)
        if (l.kind == kind)
            return l;
    return LAYOUTS[0];
}

bool stores_whole_sectors(model_kind kind)
{
    return kind == model_kind::raw || kind == model_kind::mode2_raw;
}

bool mode_of(const std::string& mode, model_kind& kind, uint32_t& sector_bytes)
{
    for (const mode_layout& l : LAYOUTS) {
        if (mode == l.cue_mode) {
            kind = l.kind;
            sector_bytes = l.bytes;
            return true;
        }
    }
    return false;
}

// Generates what a cooked sector's mode does not keep in the bin around the stored bytes.
void rebuild_cooked(const mode_layout& l, int32_t sector, uint8_t* raw)
{
    model_sector_header(sector, raw, l.mode);
    if (l.submode != 0) {
        const uint8_t subheader[8] = {0, 0, l.submode, 0, 0, 0, l.submode, 0};
        std::memcpy(raw + 16, subheader, sizeof subheader);
    }
    if (l.edc_to != 0) {
        uint32_t edc = cdrom_edc(raw + l.edc_from, l.edc_to - l.edc_from);
        for (int i = 0; i < 4; ++i)
            raw[l.edc_to + i] = uint8_t(edc >> (8 * i));
    }
    if (l.parity)
        cdrom_ecc_generate(raw);
}

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string at_line(int line, const std::string& what, const char* kind = "cue")
{
    return std::string(kind) + " line " + std::to_string(line) + ": " + what;
}

std::string at_toc_line(int line, const std::string& what) { return at_line(line, what, "toc"); }

bool parse_cue(const std::string& cue_path, std::vector<source_file>& files,
               std::vector<cue_track>& tracks, std::string& error)
{
    std::ifstream in(cue_path);
    if (!in) {
        error = cue_path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    int line_number = 0;
    while (std::getline(in, text)) {
        ++line_number;
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        std::istringstream line(text);
        std::string command;
        line >> command;
        if (command == "FILE") {
            std::string name = next_word(line);
            std::string type = next_word(line);
            if (name.empty() || (type != "BINARY" && type != "MOTOROLA" && type != "WAVE")) {
                error = at_line(line_number, "FILE \"name\" takes BINARY, MOTOROLA or WAVE (" +
                                                 type + " is not supported)");
                return false;
            }
            files.push_back({name[0] == '/' ? name : directory_of(cue_path) + name, type == "WAVE"});
        } else if (command == "TRACK") {
            cue_track track;
            line >> track.number >> track.mode;
            track.line = line_number;
            model_kind kind;
            uint32_t bytes;
            if (files.empty() || !mode_of(track.mode, kind, bytes)) {
                error = at_line(line_number, "TRACK needs a FILE before it and a mode of AUDIO, "
                                             "MODE1/2048, MODE1/2352, MODE2/2048, MODE2/2324, "
                                             "MODE2/2336 or MODE2/2352");
                return false;
            }
            track.file = files.size() - 1;
            tracks.push_back(track);
        } else if (command == "INDEX" || command == "PREGAP" || command == "POSTGAP") {
            if (tracks.empty()) {
                error = at_line(line_number, command + " before any TRACK");
                return false;
            }
            cue_track& track = tracks.back();
            int index = -1;
            if (command == "INDEX")
                line >> index;
            int32_t frames;
            if (!parse_msf(next_word(line), frames)) {
                error = at_line(line_number, "expected a time MM:SS:FF");
                return false;
            }
            if (command == "PREGAP") {
                track.pregap_command = frames;
                track.has_pregap_command = true;
            } else if (command == "POSTGAP") {
                track.postgap = frames;
            } else if (index == 0) {
                track.index0 = frames;
            } else if (index == 1) {
                track.index1 = frames;
            }
        }
        // REM, CATALOG, TITLE, PERFORMER, FLAGS, ISRC and the like do not change the sectors.
    }
    for (const cue_track& track : tracks) {
        if (!track.index1) {
            error = at_line(track.line, "TRACK without INDEX 01");
            return false;
        }
    }
    if (tracks.empty()) {
        error = cue_path + ": no TRACK";
        return false;
    }
    return true;
}

// The first index of a track as chdman counts it when it measures the track before.
int32_t first_index(const cue_track& track)
{
    return track.index0 && !track.has_pregap_command ? *track.index0 : *track.index1;
}

int32_t stored_pregap(const cue_track& track)
{
    return track.index0 && !track.has_pregap_command ? *track.index1 - *track.index0 : 0;
}

bool lay_out(const std::vector<cue_track>& cue, const std::vector<source_file>& files,
             std::vector<model_track>& tracks, std::string& error)
{
    // Bytes of each file used so far: tracks of one file may differ in sector size (extractcd
    // writes a cooked disc as one bin), and INDEX times count frames of whatever size.
    std::vector<uint64_t> consumed(files.size(), 0);
    int32_t position = 0;
    for (size_t i = 0; i < cue.size(); ++i) {
        const cue_track& in = cue[i];
        model_track t;
        t.number = in.number;
        t.cue_mode = in.mode;
        mode_of(in.mode, t.kind, t.sector_bytes);
        t.file = in.file;
        int32_t w = stored_pregap(in);
        bool last_in_file = i + 1 == cue.size() || cue[i + 1].file != in.file;
        int64_t frames_left = int64_t((files[in.file].bytes - consumed[in.file]) / t.sector_bytes);
        int64_t frames = last_in_file ? frames_left
                                      : int64_t(first_index(cue[i + 1])) - *in.index1 + w;
        if (frames < w || frames > frames_left) {
            error = at_line(in.line, "track " + std::to_string(in.number) +
                                         " does not fit its file (" + std::to_string(frames) +
                                         " frames)");
            return false;
        }
        t.frames = int32_t(frames);
        t.pregap_stored = in.index0 && !in.has_pregap_command;
        t.pregap = t.pregap_stored ? w : in.pregap_command;
        t.postgap = in.postgap;
        t.start = position + t.pregap;
        t.length = t.frames - w;
        t.end = t.start + t.length + t.postgap;
        t.offset = files[in.file].base + consumed[in.file] + uint64_t(w) * t.sector_bytes;
        consumed[in.file] += uint64_t(frames) * t.sector_bytes;
        position = t.end;
        tracks.push_back(t);
    }
    return true;
}


// One TRACK of a .toc, before layout.
struct toc_track {
    model_kind kind = model_kind::raw;
    uint32_t sector_bytes = 2352;
    uint32_t stride = 2352;  // sector_bytes and the subchannel's 96 bytes of an RW or RW_RAW track
    std::optional<size_t> file;
    uint64_t offset = 0;  // bytes into the file
    std::optional<int32_t> frames;
    int32_t pregap = 0;
    int line = 0;
};

const char* const TOC_TYPES[][2] = {
    {"AUDIO", "AUDIO"},           {"MODE1", "MODE1/2048"},     {"MODE1_RAW", "MODE1/2352"},
    {"MODE2", "MODE2/2336"},      {"MODE2_FORM1", "MODE2/2048"}, {"MODE2_FORM2", "MODE2/2324"},
    {"MODE2_FORM_MIX", "MODE2/2336"}, {"MODE2_RAW", "MODE2/2352"},
};

// The line without its "//" comment (one inside a quoted name stays).
std::string without_comment(const std::string& text)
{
    bool quoted = false;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (!quoted && text[i] == '/' && text[i + 1] == '/')
            return text.substr(0, i);
    }
    return text;
}

// A time as chdman's .toc reader takes it: MM:SS:FF, or a plain number of frames.
bool parse_toc_time(const std::string& word, int32_t& frames)
{
    if (word.find(':') != std::string::npos)
        return parse_msf(word, frames);
    char* end = nullptr;
    unsigned long value = std::strtoul(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0' || value > 100u * 60 * 75)
        return false;
    frames = int32_t(value);
    return true;
}

// FILE, AUDIOFILE or DATAFILE "name" and up to three words, read as chdman 0.251 reads them
// (whatever cdrdao meant by them): the first is where the track starts in the file, "#bytes" or a
// time; with a second, that is the length, unless a third follows, which is then the length and
// the second a further start. A lone first word is the length on the first track only; on any
// other track the track then has no frames at all, as chdman makes it. Times count frames of the
// file's stride (sector and subchannel bytes).
bool parse_toc_file(std::istringstream& line, const std::string& command, const std::string& toc_path,
                    int line_number, std::vector<source_file>& files, toc_track& track,
                    bool first_track, std::string& error)
{
    std::string name = next_word(line);
    if (name.empty() || track.file) {
        error = at_toc_line(line_number, track.file ? "one file per TRACK is supported"
                                                : command + " needs a file name");
        return false;
    }
    std::vector<std::string> words;
    for (std::string word; line >> word;)
        words.push_back(word);
    if (words.size() > 3) {
        error = at_toc_line(line_number, command + " takes a start and a length, not " + words[3]);
        return false;
    }
    std::vector<int32_t> times;
    for (size_t k = 0; k < words.size(); ++k) {
        int32_t frames = 0;
        if (k == 0 && words[0][0] == '#')
            continue;
        if (!parse_toc_time(words[k], frames)) {
            error = at_toc_line(line_number, "\"" + words[k] + "\" is no time (MM:SS:FF or a number of frames)");
            return false;
        }
        times.push_back(frames);
    }
    const bool byte_offset = !words.empty() && words[0][0] == '#';
    uint64_t offset = byte_offset ? std::strtoull(words[0].c_str() + 1, nullptr, 10) : 0;
    size_t next = 0;
    if (!byte_offset && !words.empty())
        offset = uint64_t(times[next++]) * track.stride;
    if (words.size() == 3) {
        offset += uint64_t(times[next++]) * track.stride;
        track.frames = times[next];
    } else if (words.size() == 2) {
        track.frames = times[next];
    } else if (first_track && offset != 0) {
        track.frames = int32_t(offset / track.stride);
        offset = 0;
    } else {
        track.frames = 0;
    }
    track.offset = offset;
    files.push_back({name[0] == '/' ? name : directory_of(toc_path) + name});
    track.file = files.size() - 1;
    return true;
}

bool parse_toc(const std::string& toc_path, std::vector<source_file>& files,
               std::vector<toc_track>& tracks, std::string& error)
{
    std::ifstream in(toc_path);
    if (!in) {
        error = toc_path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    int line_number = 0, depth = 0;
    while (std::getline(in, text)) {
        ++line_number;
        text = without_comment(text);
        // CD_TEXT { ... } blocks say nothing about the sectors.
        int opened = int(std::count(text.begin(), text.end(), '{'));
        int closed = int(std::count(text.begin(), text.end(), '}'));
        bool inside = depth > 0 || opened > 0;
        depth += opened - closed;
        if (inside)
            continue;
        std::istringstream line(text);
        std::string command;
        line >> command;
        if (command == "TRACK") {
            std::string type;
            line >> type;
            std::string subchannel;
            line >> subchannel;
            toc_track track;
            track.line = line_number;
            if (!kind_of_type(type, track.kind)) {
                error = at_toc_line(line_number, "TRACK " + type + " is not a track mode");
                return false;
            }
            if (!subchannel.empty() && subchannel != "RW" && subchannel != "RW_RAW") {
                error = at_toc_line(line_number, "TRACK " + type + " " + subchannel +
                                                     ": the subchannel is RW or RW_RAW");
                return false;
            }
            track.sector_bytes = cue_sector_bytes(track.kind);
            track.stride = track.sector_bytes + (subchannel.empty() ? 0 : 96);
            tracks.push_back(track);
        } else if (command == "FILE" || command == "AUDIOFILE" || command == "DATAFILE") {
            if (tracks.empty() || !parse_toc_file(line, command, toc_path, line_number, files,
                                                  tracks.back(), tracks.size() == 1, error)) {
                if (tracks.empty())
                    error = at_toc_line(line_number, command + " before any TRACK");
                return false;
            }
        } else if (command == "START") {
            std::string time;
            line >> time;
            if (tracks.empty() || !parse_msf(time, tracks.back().pregap)) {
                error = at_toc_line(line_number, "START needs a TRACK and a time MM:SS:FF");
                return false;
            }
        } else if (command == "ZERO" || command == "SILENCE") {
            error = at_toc_line(line_number, command + " (sectors from no file) is not supported");
            return false;
        }
        // CD_ROM, CATALOG, ISRC, COPY, PREGAP, SWAP, INDEX and the like: chdman's sectors do
        // not change with them.
    }
    for (const toc_track& track : tracks) {
        if (!track.file) {
            error = at_toc_line(track.line, "TRACK without a FILE or DATAFILE");
            return false;
        }
    }
    if (tracks.empty()) {
        error = toc_path + ": no TRACK";
        return false;
    }
    return true;
}

bool lay_out_toc(const std::vector<toc_track>& toc, const std::vector<source_file>& files,
                 std::vector<model_track>& tracks, std::string& error)
{
    int32_t position = 0;
    for (size_t i = 0; i < toc.size(); ++i) {
        const toc_track& in = toc[i];
        const source_file& file = files[*in.file];
        uint64_t left = file.bytes > in.offset ? (file.bytes - in.offset) / in.stride : 0;
        int64_t frames = in.frames ? *in.frames : 0;
        if (frames > int64_t(left)) {
            error = at_toc_line(in.line, "track " + std::to_string(i + 1) + " does not fit its file (" +
                                         std::to_string(frames) + " frames)");
            return false;
        }
        model_track t;
        t.number = int(i + 1);
        t.kind = in.kind;
        t.cue_mode = cue_mode_of(in.kind);
        t.sector_bytes = in.sector_bytes;
        t.stride = in.stride;
        t.file = *in.file;
        t.offset = file.base + in.offset;
        t.swapped = in.kind == model_kind::audio;
        t.frames = int32_t(frames);
        t.pregap = in.pregap;
        t.start = position + t.pregap;
        t.length = t.frames;
        t.end = t.start + t.length;
        position = t.end;
        tracks.push_back(t);
    }
    return true;
}

bool read_exactly(int fd, uint64_t at, uint8_t* out, size_t bytes)
{
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = ::pread(fd, out + done, bytes - done, off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Where a RIFF WAVE file's samples lie: the "data" chunk, found by walking the chunks.
bool find_wave_data(int fd, uint64_t size, source_file& file, std::string& error)
{
    uint8_t head[12];
    if (!read_exactly(fd, 0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        error = file.path + ": not a RIFF WAVE file";
        return false;
    }
    for (uint64_t at = 12; at + 8 <= size;) {
        uint8_t chunk[8];
        if (!read_exactly(fd, at, chunk, sizeof chunk))
            break;
        uint64_t length = uint64_t(chunk[4]) | uint64_t(chunk[5]) << 8 | uint64_t(chunk[6]) << 16 |
                          uint64_t(chunk[7]) << 24;
        if (std::memcmp(chunk, "data", 4) == 0) {
            file.base = at + 8;
            file.bytes = std::min(length, size - file.base);
            return true;
        }
        at += 8 + length + (length & 1);
    }
    error = file.path + ": no \"data\" chunk in the WAVE file";
    return false;
}

// A reference is text: a CHD or a bin given in its place would otherwise be parsed as a cue whose
// every line is wrong. The head of the file tells, without reading all of a 700 MB bin.
bool looks_like_text(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    char head[65536];
    in.read(head, sizeof head);
    const size_t n = size_t(in.gcount());
    if (n >= 8 && std::memcmp(head, "MComprHD", 8) == 0) {
        error = path + " is a CHD image, not a cue sheet or .toc";
        return false;
    }
    if (std::memchr(head, 0, n) != nullptr) {
        error = path + " holds binary data, not a cue sheet or .toc (a .bin? the reference is the "
                       "cue sheet or .toc that names it)";
        return false;
    }
    return true;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void swap_samples(uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i + 1 < count; i += 2)
        std::swap(bytes[i], bytes[i + 1]);
}

}  // namespace

bool kind_of_type(const std::string& type, model_kind& kind)
{
    for (const auto& [name, cue_mode] : TOC_TYPES) {
        uint32_t bytes;
        if (type == name)
            return mode_of(cue_mode, kind, bytes);
    }
    return false;
}

disc_model::disc_model(disc_model&& other) noexcept
    : tracks_(std::move(other.tracks_)), files_(std::move(other.files_)),
      fds_(std::move(other.fds_)), reader_(std::move(other.reader_))
{
    other.fds_.clear();
}

disc_model& disc_model::operator=(disc_model&& other) noexcept
{
    if (this != &other) {
        for (int fd : fds_)
            ::close(fd);
        tracks_ = std::move(other.tracks_);
        files_ = std::move(other.files_);
        fds_ = std::move(other.fds_);
        reader_ = std::move(other.reader_);
        other.fds_.clear();
    }
    return *this;
}

disc_model::~disc_model()
{
    for (int fd : fds_)
        ::close(fd);
}

bool disc_model::load(const std::string& cue_path, std::string& error)
{
    std::string lower = cue_path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool toc = ends_with(lower, ".toc");
    std::vector<source_file> files;
    std::vector<cue_track> cue;
    std::vector<toc_track> toc_tracks;
    if (!looks_like_text(cue_path, error))
        return false;
    if (toc ? !parse_toc(cue_path, files, toc_tracks, error) : !parse_cue(cue_path, files, cue, error))
        return false;
    std::vector<int> fds;
    auto close_all = [&fds] {
        for (int fd : fds)
            ::close(fd);
    };
    for (source_file& file : files) {
        int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            error = file.path + ": " + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            close_all();
            return false;
        }
        fds.push_back(fd);
        file.bytes = uint64_t(st.st_size);
        if (file.wave && !find_wave_data(fd, file.bytes, file, error)) {
            close_all();
            return false;
        }
    }
    std::vector<model_track> tracks;
    if (toc ? !lay_out_toc(toc_tracks, files, tracks, error) : !lay_out(cue, files, tracks, error)) {
        close_all();
        return false;
    }
    *this = disc_model();
    tracks_ = std::move(tracks);
    for (const source_file& file : files)
        files_.push_back(file.path);
    fds_ = std::move(fds);
    return true;
}

void disc_model::set_tracks(std::vector<model_track> tracks, stored_reader reader)
{
    *this = disc_model();
    tracks_ = std::move(tracks);
    reader_ = std::move(reader);
}

std::vector<track_info> disc_model::track_list() const
{
    std::vector<track_info> list;
    for (const model_track& t : tracks_)
        list.push_back({t.is_data(), t.start, t.end});
    return list;
}

int disc_model::track_of(int32_t sector) const
{
    if (tracks_.empty())
        return -1;
    for (size_t k = 0; k + 1 < tracks_.size(); ++k) {
        if (tracks_[k].end > sector)
            return int(k);
    }
    return int(tracks_.size() - 1);
}

bool disc_model::read_stored(const model_track& track, int32_t sector, uint8_t* out,
                             std::string& error) const
{
    if (reader_) {
        if (!reader_(track, sector, out, error))
            return false;
    } else {
        // A stored pregap lies before INDEX 01, the track's offset.
        const int64_t stride = track.stride ? track.stride : track.sector_bytes;
        uint64_t at = uint64_t(int64_t(track.offset) + int64_t(sector - track.start) * stride);
        if (!read_exactly(fds_[track.file], at, out, track.sector_bytes)) {
            error = files_[track.file] + ": short read at byte " + std::to_string(at);
            return false;
        }
    }
    if (track.swapped && !track.is_data())
        swap_samples(out, track.sector_bytes);
    return true;
}

bool disc_model::expected_reply(int32_t sector, uint8_t* reply, std::string& error) const
{
    std::memset(reply, 0, SECTOR_REPLY_BYTES);
    int k = track_of(sector);
    if (k < 0) {
        reply[0] = SECTOR_STATUS_AUDIO;
        return true;
    }
    const model_track& track = tracks_[size_t(k)];
    const mode_layout& l = layout_of(track.kind);
    uint8_t* raw = reply + 1;
    reply[0] = track.is_data() ? SECTOR_STATUS_DATA : SECTOR_STATUS_AUDIO;
    if (!track.is_data())
        return !track.serves(sector) || read_stored(track, sector, raw, error);
    if (!track.serves(sector)) {
        model_sector_header(sector, raw, l.mode);
        return true;
    }
    if (!read_stored(track, sector, raw + l.at, error))
        return false;
    // A raw sector lacks its header only where the bin holds none.
    if (!stores_whole_sectors(track.kind))
        rebuild_cooked(l, sector, raw);
    else if (raw[1] == 0)
        model_sector_header(sector, raw, l.mode);
    return true;
}

const char* cue_mode_of(model_kind kind) { return layout_of(kind).cue_mode; }

uint32_t cue_sector_bytes(model_kind kind) { return layout_of(kind).bytes; }

uint8_t sector_mode_of(model_kind kind) { return layout_of(kind).mode; }

void model_sector_header(int32_t sector, uint8_t* out, uint8_t mode)
{
    // Addresses below 00:00:00 wrap round into the lead-in, as the server numbers them.
    int64_t address = int64_t(sector) + MSF_LEAD_IN;
    if (address < 0)
        address += MSF_WRAP;
    auto a = uint32_t(address);
    uint32_t minutes = a / 4500;
    uint32_t seconds = (a / 75) % 60;
    uint32_t frame = a % 75;
    out[0] = 0x00;
    std::memset(out + 1, 0xFF, 10);
    out[11] = 0x00;
    out[12] = uint8_t((a / 45000) * 16 + minutes % 10);
    out[13] = uint8_t((seconds / 10) * 16 + seconds % 10);
    out[14] = uint8_t((frame / 10) * 16 + frame % 10);
    out[15] = mode;
}

bool is_not_served_form(int32_t sector, const model_track& track, const uint8_t* data)
{
    size_t from = 0;
    if (track.is_data()) {
        uint8_t header[16];
        model_sector_header(sector, header, sector_mode_of(track.kind));
        if (std::memcmp(data, header, sizeof header) != 0)
            return false;
        from = sizeof header;
    }
    return std::all_of(data + from, data + RAW_SECTOR_BYTES, [](uint8_t b) { return b == 0; });
}

std::string msf_text(int64_t sectors)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", (long long)(sectors / 4500),
                  (long long)(sectors / 75 % 60), (long long)(sectors % 75));
    return text;
}

}  // namespace host
