// verify.cpp — every reply of the server against what the reference cue/bin says it must be, or
// without a reference against this machine's own decode of the image.
//
// The track list must equal the model's; then every sector from 0 to the disc's end is read in
// order (pregaps and postgaps included), a few far outside the disc, and, with --random N, N more
// at random from 150 sectors before the disc to 150 past its end. Every byte of every reply is
// compared.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>

#include "host/disc_model.h"
#include "common/connection.h"
#include "common/image_model.h"
#include "common/options.h"
#include "common/output.h"
#include "tool/commands.h"
#include "tool/report.h"
#include "tool/session.h"

namespace tool {

namespace {

// Used twice, and both uses must agree: random_sectors draws from this far on either side of the
// disc, and run_verify limits --random to the number of positions that range holds. With a disc
// end of 1000, the range is -150..1149, which is 1300 positions.
constexpr int32_t RANDOM_MARGIN = 150;

// Where a sector lies in its track: a region, and for the served ones the distance from INDEX 01.
struct place {
    // Points at a string literal, so a place can be copied freely. The JSON report prints this
    // spelling as it stands, while region_text turns the underscores into spaces.
    const char* region;  // "served", "stored_pregap", "pregap", "postgap", "past_the_end"
    int32_t from_start;  // sector - the track's start
};

// Filled in for every compared sector, equal ones included; is_mismatch decides afterwards whether
// it counts.
struct mismatch {
    int32_t sector = 0;
    int track = 0;  // cue track number
    place where{};
    uint8_t status_got = 0, status_expected = 0;
    int first_byte = -1;  // first differing sector byte, -1 when only the status differs
    size_t bytes = 0;     // differing sector bytes
};

// The order of the tests matters. Served sectors are settled first, so one before the track's
// start can only be a pregap the image stores. What remains is split by the track's start and then
// by its end, the end itself already being outside.
place region(const host::disc_model& model, int32_t sector)
{
    int k = model.track_of(sector);
    const host::model_track& t = model.tracks()[size_t(k)];
    // Subtracted in 64 bits because outside_sectors passes INT32_MIN, from which taking a positive
    // start in 32 bits would be signed overflow.
    const int32_t from_start = int32_t(int64_t(sector) - t.start);
    if (t.serves(sector))
        return {sector < t.start ? "stored_pregap" : "served", from_start};
    if (sector < t.start)
        return {"pregap", from_start};
    return {sector < t.end ? "postgap" : "past_the_end", from_start};
}

// Only the served regions carry a distance. A stored pregap's distance is negative and brings its
// own sign, so the results look like "served, +12" and "stored pregap, -150".
std::string region_text(const place& p)
{
    std::string name = p.region;
    std::replace(name.begin(), name.end(), '_', ' ');
    if (std::strcmp(p.region, "served") == 0)
        return name + ", +" + std::to_string(p.from_start);
    if (std::strcmp(p.region, "stored_pregap") == 0)
        return name + ", " + std::to_string(p.from_start);
    return name;
}

const char* status_name(uint8_t status)
{
    return status == SECTOR_STATUS_DATA ? "data" : status == SECTOR_STATUS_AUDIO ? "audio" : "other";
}

// Up to 16 bytes from the first difference on, in hex, as a script compares them.
std::string hex_from(const uint8_t* bytes, size_t at, size_t end)
{
    std::string text;
    char hex[4];
    // Stops at the end of the sector as well as after 16 bytes: a first difference at 2350 of 2352
    // gives two bytes, four hex digits.
    for (size_t i = at; i < std::min(end, at + 16); ++i) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
    }
    return text;
}

// The expected reply is one flat buffer, the status in byte 0 and the sector from byte 1, while
// the received reply keeps the two apart. Sector byte i is therefore compared with expected[1 +
// i], and first_byte counts from the start of the sector, not of the reply.
mismatch compare(const host::disc_model& model, int32_t sector, const sector_reply& reply,
                 const uint8_t* expected)
{
    mismatch m;
    m.sector = sector;
    m.track = model.tracks()[size_t(model.track_of(sector))].number;
    m.where = region(model, sector);
    m.status_got = reply.status_byte;
    m.status_expected = expected[0];
    for (size_t i = 0; i < RAW_SECTOR_BYTES; ++i) {
        if (reply.data[i] != expected[1 + i]) {
            // Set by the first difference only; later ones just add to the count.
            if (m.first_byte < 0)
                m.first_byte = int(i);
            ++m.bytes;
        }
    }
    return m;
}

bool is_mismatch(const mismatch& m)
{
    return m.status_got != m.status_expected || m.bytes > 0;
}

// Takes the same reply and expected buffer that compare was given, since it looks the first
// differing byte up in them again.
std::string describe(const mismatch& m, const sector_reply& reply, const uint8_t* expected)
{
    char text[256];
    int n = std::snprintf(text, sizeof text, "sector %d (track %d, %s):", m.sector, m.track,
                          region_text(m.where).c_str());
    std::string line(text, size_t(n));
    if (m.status_got != m.status_expected) {
        std::snprintf(text, sizeof text, " status %02X, expected %02X;", m.status_got,
                      m.status_expected);
        line += text;
    }
    // Guards the indexing below: with no differing byte, first_byte is -1 and must not be used as
    // an offset.
    if (m.bytes > 0) {
        std::snprintf(text, sizeof text, " %zu bytes differ, first at %d (%02X, expected %02X)",
                      m.bytes, m.first_byte, reply.data[size_t(m.first_byte)],
                      expected[1 + size_t(m.first_byte)]);
        line += text;
    }
    return line;
}

// A difference between the server's track list and the model's: the count, or one track.
struct track_problem {
    std::string text;
    nlohmann::json json;
};

nlohmann::json track_json(const track_info& t)
{
    return {{"data", t.data}, {"start", t.start}, {"end", t.end}};
}

// A different count doesn't end the comparison; the tracks both lists have are still compared by
// position. Three tracks against two expected give one count problem, with a null track in the
// JSON, and then checks of tracks 1 and 2.
std::vector<track_problem> compare_track_lists(const std::vector<track_info>& got,
                                               const std::vector<track_info>& expected)
{
    std::vector<track_problem> problems;
    if (got.size() != expected.size())
        problems.push_back({"track count " + std::to_string(got.size()) + ", expected " +
                                std::to_string(expected.size()),
                            {{"track", nullptr}, {"count", got.size()}, {"expected_count", expected.size()}}});
    for (size_t k = 0; k < std::min(got.size(), expected.size()); ++k) {
        const track_info& g = got[k];
        const track_info& e = expected[k];
        if (g.data != e.data || g.start != e.start || g.end != e.end) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "track %zu: %s %d..%d, expected %s %d..%d", k + 1,
                          g.data ? "data" : "audio", g.start, g.end, e.data ? "data" : "audio",
                          e.start, e.end);
            problems.push_back({text, {{"track", k + 1}, {"got", track_json(g)}, {"expected", track_json(e)}}});
        }
    }
    return problems;
}

// The seed fixes the sequence, so a run can be repeated with the same seed and disc. Sectors are
// drawn independently, so one may come up twice.
std::vector<int32_t> random_sectors(const tool_options& options, const host::disc_model& model,
                                    size_t count)
{
    std::mt19937_64 random(options.seed);
    // The distribution includes both bounds, hence the -1 at the upper one.
    std::uniform_int_distribution<int32_t> pick(-RANDOM_MARGIN, model.disc_end() + RANDOM_MARGIN - 1);
    std::vector<int32_t> sectors(count);
    for (int32_t& s : sectors)
        s = pick(random);
    return sectors;
}

// A file that can't be opened or is shorter than the 8-byte magic counts as not a CHD, so no error
// is raised here.
bool begins_as_chd(const std::string& path)
{
    char magic[8] = {};
    FILE* f = std::fopen(path.c_str(), "rb");
    const bool chd = f && std::fread(magic, 1, sizeof magic, f) == sizeof magic &&
                     std::memcmp(magic, "MComprHD", sizeof magic) == 0;
    if (f)
        std::fclose(f);
    return chd;
}

// A sector whose hunk does not decode on this machine either: the CHD file itself is damaged, and
// the server can only answer it not served.
struct damaged_sector {
    int32_t sector = 0;
    int track = 0;
    std::string why;  // "hunk 401 of the image: decompression error"
};

// Numbers no reader of a real disc asks for, which must still get the reply of the track they map
// to: the header arithmetic's wrap below the lead-in and at the ends of the 32-bit range.
std::vector<int32_t> outside_sectors(const host::disc_model& model)
{
    // The first four lie outside the range random_sectors draws from, -151 being just one below
    // its lowest value.
    return {-451000, -1000, -151, model.disc_end() + 1000, INT32_MAX, INT32_MIN};
}

}  // namespace

// Opens the image on the server with the models loaded along the way, compares the track lists,
// then reads the sectors in two passes that share one check callback. That callback sorts each
// sector into equal, mismatching or damaged, and the totals decide the report and the exit code. A
// differing track list doesn't stop the sector passes.
int run_verify(const tool_options& options, const std::string& image, const std::string& cue,
               const verify_options& vo)
{
    // The image's own decode here tells a damaged CHD from a server that sends wrong bytes; without
    // a reference it is the reference.
    host::disc_model own, loaded;
    // Bound before either model is loaded; prepare fills them in later through the same objects.
    // Without a reference, model and own are one object, which the check callback relies on.
    const host::disc_model& model = cue.empty() ? own : loaded;
    image_command command;
    command.inputs = {{"the reference", cue}};
    // Catches swapped arguments: a reference that is a CHD while the image is not. Two CHDs, or a
    // CHD image with a cue reference, pass.
    command.check = [&](std::string& why) {
        if (cue.empty() || !begins_as_chd(cue) || begins_as_chd(image))
            return true;
        why = cue + " is the CHD image and " + image + " is not: the order is verify IMAGE REF "
              "(kalvo-host verify " + cue + " " + image + ")";
        return false;
    };
    command.prepare = [&](std::string& why) {
        // The image's own model is loaded in either case, the reference only when one was named.
        if (!load_image_model(image, own, why) || (!cue.empty() && !loaded.load(cue, why)))
            return false;
        // A negative disc end is raised to 0 before the conversion to size_t, where it would turn
        // into a huge limit.
        const size_t positions = size_t(std::max(0, model.disc_end())) + 2 * RANDOM_MARGIN;
        if (vo.random <= positions)
            return true;
        why = "--random " + std::to_string(vo.random) + ": the disc has " +
              std::to_string(model.disc_end()) + " sectors, " + std::to_string(positions) +
              " with the " + std::to_string(RANDOM_MARGIN) + " on each side; at most that many "
              "random checks";
        return false;
    };
    session s;
    opened_image opened;
    int code = open_image_command(options, image, command, s, opened);
    if (code != EXIT_OK)
        return code;
    std::string error;

    std::vector<track_problem> track_problems =
        compare_track_lists(opened.result.tracks, model.track_list());
    std::vector<int32_t> sequential =
        vo.no_sequential ? std::vector<int32_t>() : sector_range(0, model.disc_end());
    std::vector<int32_t> randoms = random_sectors(options, model, vo.random);
    std::vector<int32_t> outside = outside_sectors(model);
    // Put in front of the random picks and read even with --random 0, so the second pass is never
    // empty and needs no test for that.
    randoms.insert(randoms.begin(), outside.begin(), outside.end());

    // These totals count everything, while the reports, bad_json and damaged lists stop growing at
    // vo.max_report.
    size_t checked = 0, bad = 0;
    std::map<int, size_t> bad_by_track;
    std::vector<std::string> reports;
    nlohmann::json bad_json = nlohmann::json::array();
    bool model_failed = false;
    std::vector<damaged_sector> damaged;
    size_t damaged_count = 0;
    uint8_t expected[SECTOR_REPLY_BYTES], own_reply[SECTOR_REPLY_BYTES];
    // Returns true so that the check callback can pass it straight on and the reading continues
    // past a damaged sector.
    auto note_damaged = [&](int32_t sector, const std::string& why) {
        ++damaged_count;
        if (damaged.size() < vo.max_report)
            damaged.push_back({sector, model.tracks()[size_t(model.track_of(sector))].number, why});
        return true;
    };
    auto check = [&](int32_t sector, const sector_reply& reply) {
        std::string why;
        // Without a reference the failing decode is the image's own, so the sector is damaged and
        // not counted as checked. With one, it is the reference that can't be worked out, and the
        // whole run is given up.
        if (!model.expected_reply(sector, expected, error)) {
            if (cue.empty())
                return note_damaged(sector, error);
            model_failed = true;
            return false;
        }
        ++checked;
        mismatch m = compare(model, sector, reply, expected);
        if (!is_mismatch(m))
            return true;
        // The image is decoded here only for sectors that differ. Just the success of the decode
        // matters: if it fails, the sector goes to the damaged ones and not to the mismatches;
        // own_reply is not looked at.
        if (!cue.empty() && !own.expected_reply(sector, own_reply, why))
            return note_damaged(sector, why);
        ++bad;
        ++bad_by_track[m.track];
        if (reports.size() < vo.max_report) {
            reports.push_back(describe(m, reply, expected));
            // Stays null in the JSON when only the status differs.
            nlohmann::json first = nullptr;
            if (m.first_byte >= 0)
                first = {{"offset", m.first_byte},
                         {"actual_hex", hex_from(reply.data.data(), size_t(m.first_byte), RAW_SECTOR_BYTES)},
                         {"expected_hex", hex_from(expected + 1, size_t(m.first_byte), RAW_SECTOR_BYTES)}};
            bad_json.push_back({{"sector", m.sector},
                                {"track", m.track},
                                {"where", {{"region", m.where.region}, {"from_start", m.where.from_start}}},
                                {"status", m.status_got},
                                {"status_name", status_name(m.status_got)},
                                {"expected_status", m.status_expected},
                                {"expected_status_name", status_name(m.status_expected)},
                                {"bytes_differing", m.bytes},
                                {"first_difference", first}});
        }
        return true;
    };

    int64_t started = peer_now_us();
    // Starts as PEER_OK so that the second pass still runs when the sequential one is skipped.
    peer_status status = PEER_OK;
    if (!sequential.empty()) {
        progress bar = make_progress(options, "verify", sequential.size());
        status = read_sectors(options, s, sequential, &bar, check);
        progress_finish(bar);
    }
    if (status == PEER_OK && !model_failed) {
        progress bar = make_progress(options, "random", randoms.size());
        status = read_sectors(options, s, randoms, &bar, check);
        progress_finish(bar);
    }
    // Tested before the transport status, so a failing reference is reported as such whatever
    // read_sectors returned. It is set only when a reference was given, so cue is not empty here.
    if (model_failed) {
        std::fprintf(stderr, "kalvo-host: %s: %s\n", cue.c_str(), error.c_str());
        return EXIT_USAGE;
    }
    if (status != PEER_OK)
        return transport_failure(options, s, "reading sectors", status);
    // Covers both reading passes but not the opening, which has its own open_ms.
    double seconds = double(peer_now_us() - started) / 1e6;

    bool ok = track_problems.empty() && bad == 0 && damaged_count == 0;
    nlohmann::json problems_json = nlohmann::json::array();
    for (const track_problem& p : track_problems)
        problems_json.push_back(p.json);
    nlohmann::json damaged_json = nlohmann::json::array();
    for (const damaged_sector& d : damaged)
        damaged_json.push_back({{"sector", d.sector}, {"track", d.track}, {"why", d.why}});
    nlohmann::json json = {{"image", image},
                           {"reference", cue.empty() ? nlohmann::json() : nlohmann::json(cue)},
                           {"banner", banner_json(s)},
                           {"ok", ok},
                           {"track_list_problems", problems_json},
                           {"sectors_checked", checked},
                           {"random", {{"sectors", vo.random}, {"far_outside", outside.size()}}},
                           {"mismatches", bad},
                           {"first_mismatches", bad_json},
                           {"damaged_sectors", damaged_count},
                           {"first_damaged", damaged_json},
                           {"seconds", seconds},
                           {"open_ms", double(opened.result.elapsed_us) / 1000.0}};
    // Created as an object so that a run without mismatches gives {} and not null.
    nlohmann::json per_track = nlohmann::json::object();
    for (auto [track, count] : bad_by_track)
        per_track[std::to_string(track)] = count;
    json["mismatches_by_track"] = per_track;

    if (!options.json) {
        std::printf("%s", summary_connection(options, s).c_str());
        for (const track_problem& p : track_problems)
            std::printf("track list mismatch: %s\n", p.text.c_str());
        for (const std::string& r : reports)
            std::printf("mismatch: %s\n", r.c_str());
        // With 25 mismatches and 10 reports this prints 15. The subtraction can't go below zero,
        // since each report was added together with a count in bad.
        if (bad > reports.size())
            std::printf("... and %zu more mismatching sectors\n", bad - reports.size());
        for (auto [track, count] : bad_by_track)
            std::printf("track %d: %zu mismatching sectors\n", track, count);
        for (const damaged_sector& d : damaged)
            std::printf("damaged: sector %d (track %d): %s, here too\n", d.sector, d.track, d.why.c_str());
        if (damaged_count > 0)
            std::printf("%zu sectors lie in hunks that do not decode on this machine either: the CHD "
                        "file %s itself is damaged (make it again from its source)\n",
                        damaged_count, image.c_str());
        std::printf("%s: %zu sectors checked (%zu random, %zu far outside the disc) in %.1f s "
                    "against %s, %zu mismatches%s\n",
                    ok ? "OK" : "FAILED", checked, vo.random, outside.size(), seconds,
                    cue.empty() ? "the image's own decode" : cue.c_str(), bad,
                    track_problems.empty() ? "" : ", track list differs");
    }
    // Damage takes precedence over mismatches when both were found. A differing track list alone
    // is enough for EXIT_MISMATCH.
    return finish_command(options, s, json, damaged_count ? EXIT_DAMAGED : ok ? EXIT_OK : EXIT_MISMATCH);
}

}  // namespace tool
