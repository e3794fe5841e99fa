// vectors_record.cpp — records the test vectors of docs/vectors from a real session.
//
//   kalvo-record-vectors SERVER IMAGE.chd DISC.cue OUT.json
//
// Starts the server in its sandbox on a pseudo-terminal and plays a host that writes every
// frame itself, so each byte that crosses the line is known: the banner, a failed and a good
// open with every file request and its answer, sector replies of each kind (checked against
// the disc the CHD was made from before they are kept), a flush, a statistics reply, a second
// open that the chunk cache serves, and a quit. Between exchanges it waits until the line has
// been quiet, so each exchange holds the file requests its commands caused. The JSON is
// written under a temporary name and renamed when complete.

#include "host/disc_model.h"
#include "host/peer.h"
#include "host/spawn.h"
#include "vector_file.h"

#include "chd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using json = nlohmann::json;

constexpr int BANNER_TIMEOUT_MS = 10000;
constexpr int UNIT_TIMEOUT_MS = 10000;
constexpr int QUIET_MS = 400;
// The server discards its input until it has switched the line speed after the banner.
constexpr int SETTLE_AFTER_BANNER_MS = 150;

struct recorder {
    peer_connection peer;
    std::vector<uint8_t> image;
    host::disc_model model;
    json exchanges = json::array();
    json* units = nullptr;
    std::string failure;
};

bool fail(recorder& r, const std::string& why)
{
    if (r.failure.empty())
        r.failure = why;
    return false;
}

void begin(recorder& r, const char* name, const char* note, bool exact)
{
    r.exchanges.push_back({{"name", name}, {"note", note}, {"requests", exact ? "exact" : "vary"},
                           {"units", json::array()}});
    r.units = &r.exchanges.back()["units"];
}

void add_unit(recorder& r, bool from_host, const char* unit, const std::string& type,
              const std::vector<uint8_t>& bytes, json meaning)
{
    r.units->push_back({{"from", from_host ? "host" : "server"}, {"unit", unit}, {"type", type},
                        {"hex", to_hex(bytes.data(), bytes.size())}, {"meaning", std::move(meaning)}});
}

void send(recorder& r, const std::vector<uint8_t>& frame, json meaning)
{
    add_unit(r, true, "frame", std::string(1, char(frame[1])), frame, std::move(meaning));
    peer_send_raw(r.peer, frame);
}

std::vector<uint8_t> frame_bytes(const peer_unit& u)
{
    // Sized once and filled, which GCC 12 at -O3 does not take for an overflow (an insert after a
    // three-byte initializer it does).
    std::vector<uint8_t> bytes(3 + u.payload.size());
    bytes[0] = u.type;
    bytes[1] = uint8_t(u.payload.size());
    bytes[2] = uint8_t(u.payload.size() >> 8);
    std::copy(u.payload.begin(), u.payload.end(), bytes.begin() + 3);
    return bytes;
}

// Answers a file request the way every host must: the range cut into ascending pieces of at
// most 1,021 bytes, clipped at the end of the file.
void answer(recorder& r, const file_range& range)
{
    for (const file_range& piece : cut_file_range(range, r.image.size()))
        send(r, encode_file_data(piece.offset, r.image.data() + piece.offset, piece.length),
             {{"offset", piece.offset}, {"data_length", piece.length}});
}

json track_list_meaning(const peer_unit& u)
{
    std::vector<track_info> tracks;
    decode_track_list(u.payload, tracks);
    json list = json::array();
    for (const track_info& t : tracks)
        list.push_back({{"data", t.data}, {"start", t.start}, {"end", t.end}});
    return {{"count", tracks.size()}, {"tracks", list}};
}

json stats_meaning(const peer_unit& u)
{
    const server_stats s = decode_stats(u.payload.data());
    return {{"version", s.version}, {"pins_set", s.pins_set}, {"hw_status", s.hw_status},
            {"uart_kind", s.uart_kind}, {"hw_errno", s.hw_errno},
            {"decode_avg_100us", s.decode_avg_100us}, {"decode_max_ms", s.decode_max_ms},
            {"wait_max_ms", s.wait_max_ms}, {"cpu_busy_percent", s.cpu_busy_percent},
            {"input_lost", s.input_lost}, {"rx_kib_s", s.rx_kib_s}, {"tx_kib_s", s.tx_kib_s},
            {"file_kib_s", s.file_kib_s}, {"resend_count", s.resend_count},
            {"sectors_per_s", s.sectors_per_s}, {"decodes_per_s", s.decodes_per_s},
            {"chunk_cache_mib", s.chunk_cache_mib}, {"chunk_hit_percent", s.chunk_hit_percent}};
}

// A frame from the server other than a file request.
bool add_frame(recorder& r, const peer_unit& u)
{
    json meaning;
    if (u.type == MSG_TRACK_LIST) {
        meaning = track_list_meaning(u);
    } else if (u.type == MSG_OPEN_ERROR && u.payload.size() == 1) {
        const int code = u.payload[0];
        meaning = {{"code", code}};
        if (code > OPEN_ERR_CHD_BASE)
            meaning["chd_error"] = chd_error_string(chd_error(code - OPEN_ERR_CHD_BASE));
    } else if (u.type == MSG_FLUSH_ACK && u.payload.size() == 1) {
        meaning = {{"tag", u.payload[0]}};
    } else if (u.type == MSG_STATS_REPLY && u.payload.size() == STATS_REPLY_BYTES) {
        meaning = stats_meaning(u);
    } else {
        return fail(r, std::string("unexpected frame ") + char(u.type));
    }
    add_unit(r, false, "frame", std::string(1, char(u.type)), frame_bytes(u), std::move(meaning));
    if (u.type == MSG_STATS_REPLY)
        // Past the header and the version byte: the set-up bytes depend on the machine (whether
        // it has /dev/mem, which UART the line is), the rest are measurements.
        r.units->back()["varies_from"] = 3 + 1;
    return true;
}

std::string bcd_msf(const uint8_t* h)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x", h[0], h[1], h[2]);
    return text;
}

bool add_sector(recorder& r, const peer_unit& u, int32_t sector)
{
    uint8_t expected[SECTOR_REPLY_BYTES];
    std::string error;
    if (!r.model.expected_reply(sector, expected, error))
        return fail(r, error);
    std::vector<uint8_t> bytes(1 + u.payload.size());  // sized once, as in frame_bytes
    bytes[0] = u.type;
    std::copy(u.payload.begin(), u.payload.end(), bytes.begin() + 1);
    if (bytes.size() != SECTOR_REPLY_BYTES || std::memcmp(bytes.data(), expected, SECTOR_REPLY_BYTES) != 0)
        return fail(r, "sector " + std::to_string(sector) + " differs from the disc");
    const host::model_track& track = r.model.tracks()[size_t(r.model.track_of(sector))];
    json meaning = {{"sector", sector}, {"track", track.number}, {"served", track.serves(sector)},
                    {"track_kind", track.cue_mode}};
    if (track.is_data())
        meaning["header"] = {{"msf", bcd_msf(u.payload.data() + 12)}, {"mode", u.payload[15]}};
    add_unit(r, false, "sector", u.type == SECTOR_STATUS_DATA ? "D1" : "A1", bytes, std::move(meaning));
    return true;
}

// The next unit that is not a file request; file requests met on the way are recorded and
// answered. False on a time-out or a broken line.
bool next_unit(recorder& r, peer_unit& u, int timeout_ms)
{
    for (;;) {
        const peer_status status = peer_wait_unit(r.peer, u, timeout_ms);
        if (status != PEER_OK)
            return status == PEER_TIMEOUT ? false : fail(r, peer_status_name(status));
        if (u.kind != UNIT_FRAME || u.type != MSG_FILE_REQUEST)
            return true;
        file_range range;
        if (!decode_file_request(u.payload, range))
            return fail(r, "malformed file request");
        add_unit(r, false, "frame", "R", frame_bytes(u), {{"offset", range.offset}, {"length", range.length}});
        answer(r, range);
    }
}

// Waits for the line to be quiet, answering file requests; any other unit is a fault.
bool settle(recorder& r)
{
    peer_unit u;
    if (next_unit(r, u, QUIET_MS))
        return fail(r, "a unit after the exchange had ended");
    return r.failure.empty();
}

bool expect_frame(recorder& r)
{
    peer_unit u;
    if (!next_unit(r, u, UNIT_TIMEOUT_MS) || u.kind != UNIT_FRAME)
        return fail(r, "no frame");
    return add_frame(r, u);
}

bool read_sectors(recorder& r, int32_t sector, bool gap_fill, const std::vector<int32_t>& replies)
{
    send(r, encode_read_sector(sector, gap_fill), {{"sector", sector}, {"gap_fill", gap_fill}});
    for (int32_t s : replies) {
        peer_unit u;
        if (!next_unit(r, u, UNIT_TIMEOUT_MS) || u.kind != UNIT_SECTOR)
            return fail(r, "no reply for sector " + std::to_string(s));
        if (!add_sector(r, u, s))
            return false;
    }
    return settle(r);
}

bool record_banner(recorder& r)
{
    begin(r, "banner", "Written at the line's old speed; the server then switches speed and "
                       "discards its input, so the host waits a moment before it sends.", true);
    peer_unit u;
    if (!next_unit(r, u, BANNER_TIMEOUT_MS) || u.kind != UNIT_BANNER)
        return fail(r, "no banner");
    banner_info info;
    decode_banner(u, info);
    add_unit(r, false, "banner", "", u.payload,
             {{"text", std::string(u.payload.begin(), u.payload.end())}, {"major", info.major},
              {"minor", info.minor}, {"flow", std::string(1, info.flow)}});
    peer_unit none;
    next_unit(r, none, SETTLE_AFTER_BANNER_MS);
    return r.failure.empty();
}

bool record_open(recorder& r, const char* name, const char* note, uint32_t size)
{
    begin(r, name, note, true);
    send(r, encode_open(size), {{"size", size}});
    return expect_frame(r) && settle(r);
}

bool record_reads(recorder& r)
{
    struct read {
        const char* name;
        const char* note;
        int32_t sector;
        bool gap_fill;
        std::vector<int32_t> replies;
    };
    const read reads[] = {
        {"data sector", "Sector 16 of the MODE1/2352 track, stored whole.", 16, false, {16}},
        {"gap fill", "Sector 19 with the gap-fill flag after sector 16: 17 and 18 are read first.",
         19, true, {17, 18, 19}},
        {"audio sector", "The first sector of the audio track: little-endian 16-bit stereo samples.",
         22, false, {22}},
        {"unstored pregap", "Sector 20, in the audio track's pregap that the image does not store: "
                            "zero, with the audio status.", 20, false, {20}},
        {"before the disc", "Sector -1 belongs to the first track: zero data behind the generated "
                            "sync and header (00:01:74, mode 1).", -1, false, {-1}},
        {"past the end", "Sector 32, the audio track's end (exclusive): zero, audio status.", 32,
         false, {32}},
    };
    for (const read& rd : reads) {
        begin(r, rd.name, rd.note, false);
        if (!read_sectors(r, rd.sector, rd.gap_fill, rd.replies))
            return false;
    }
    return true;
}

bool record_commands(recorder& r)
{
    begin(r, "flush", "A flush with tag 0x2a; the acknowledgement echoes the tag.", false);
    send(r, encode_flush(0x2A), {{"tag", 0x2A}});
    if (!expect_frame(r) || !settle(r))
        return false;
    begin(r, "empty flush", "A flush without payload is acknowledged with tag 0.", false);
    send(r, encode_frame(MSG_FLUSH, nullptr, 0), {{"tag", nullptr}});
    if (!expect_frame(r) || !settle(r))
        return false;
    begin(r, "statistics", "Only payload byte 0 (15) is fixed: bytes 1 to 4 tell how the "
                           "flow-control set-up went on the machine that recorded it (here: no "
                           "/dev/mem, status 10, errno 2), the rest are measurements.", false);
    send(r, encode_frame(MSG_STATS, nullptr, 0), json::object());
    return expect_frame(r) && settle(r);
}

bool record_session(recorder& r, spawned_server& server)
{
    if (!record_banner(r))
        return false;
    if (!record_open(r, "open error", "An open that announces 100 bytes: the header cannot be read.", 100))
        return false;
    const uint32_t size = uint32_t(r.image.size());
    if (!record_open(r, "open", "Every range the open reads, each answered in 1,021-byte pieces; "
                                "the last request (hunk 0, prefetched) may come after the track list.",
                     size))
        return false;
    if (!record_reads(r) || !record_commands(r))
        return false;
    if (!record_open(r, "open again", "The same image again: only its header and track metadata "
                                      "cross the line, the rest comes from the chunk cache.", size))
        return false;
    begin(r, "quit", "The server ends without an answer.", true);
    send(r, encode_frame(MSG_QUIT, nullptr, 0), json::object());
    if (peer_drain_output(r.peer, UNIT_TIMEOUT_MS) != PEER_OK)
        return fail(r, "the quit was not written");
    const exit_result done = wait_server(server, UNIT_TIMEOUT_MS);
    if (!done.exited || done.code != 0)
        return fail(r, "the server did not end with status 0 after the quit");
    return true;
}

bool write_json(const std::string& path, const json& doc)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << doc.dump(1) << "\n";
        if (!out.flush()) {
            std::remove(tmp.c_str());
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SERVER IMAGE.chd DISC.cue OUT.json\n", argv[0]);
        return 2;
    }
    recorder r;
    std::ifstream in(argv[2], std::ios::binary);
    r.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string error;
    if (r.image.empty() || !r.model.load(argv[3], error)) {
        std::fprintf(stderr, "kalvo-record-vectors: %s\n", r.image.empty() ? "cannot read the image" : error.c_str());
        return 2;
    }
    spawn_options options;
    options.server_path = argv[1];
    spawn_result started = spawn_server(options);
    if (!started.ok) {
        std::fprintf(stderr, "kalvo-record-vectors: %s\n", started.error.c_str());
        return 3;
    }
    r.peer.faults.silent = true;  // every answer is written here, and recorded
    r.peer.report_file_requests = true;
    peer_attach(r.peer, started.server.read_fd, started.server.write_fd);
    const bool ok = record_session(r, started.server);
    spawn_cleanup(started.server);
    if (!ok) {
        std::fprintf(stderr, "kalvo-record-vectors: %s\n", r.failure.empty() ? "time-out" : r.failure.c_str());
        return 1;
    }
    const json doc = {
        {"format", "kalvo test vectors 1"},
        {"image", {{"file", std::filesystem::path(argv[2]).filename().string()}, {"size", r.image.size()}}},
        {"exchanges", r.exchanges}};
    if (!write_json(argv[4], doc)) {
        std::fprintf(stderr, "kalvo-record-vectors: cannot write %s\n", argv[4]);
        return 5;
    }
    return 0;
}
