// A host that serves a hostile image, or flips a byte on the way while the
// frame checksum still matches: the server refuses before it takes memory,
// and nothing of a failed or falsified open outlives it.

#include "e2e_support.h"
#include "emulation.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint64_t MIB = 1ull << 20;
constexpr uint8_t INVALID_DATA = OPEN_ERR_CHD_BASE + CHDERR_INVALID_DATA;
constexpr uint8_t INVALID_FILE = OPEN_ERR_CHD_BASE + CHDERR_INVALID_FILE;

// A v5 header (124 bytes) with three cdlz slots and the map right behind it,
// whose 16-byte map header claims map_length bytes.
std::vector<uint8_t> v5_image(uint32_t hunkbytes, uint64_t logicalbytes, uint32_t map_length)
{
    std::vector<uint8_t> bytes(232, 0);
    std::memcpy(bytes.data(), "MComprHD", 8);
    put_be(bytes, 8, 124, 4);
    put_be(bytes, 12, 5, 4);
    for (int slot = 0; slot < 3; ++slot)
        std::memcpy(&bytes[16 + 4 * slot], "cdlz", 4);
    put_be(bytes, 32, logicalbytes, 8);
    put_be(bytes, 40, 124, 8);  // map offset
    put_be(bytes, 56, hunkbytes, 4);
    put_be(bytes, 60, 2448, 4);
    bytes[84] = 1;  // a SHA-1, as chdman writes
    put_be(bytes, 124, map_length, 4);
    bytes[124 + 12] = 24;  // length bits
    return bytes;
}

// The file the host serves; a large one is sparse, all but its first bytes a hole.
std::string image_file(const std::vector<uint8_t>& head, uint64_t size)
{
    std::string path = temporary_copy(head);
    if (!path.empty() && size > head.size() && truncate(path.c_str(), off_t(size)) != 0) {
        ADD_FAILURE() << "cannot grow " << path;
        std::remove(path.c_str());
        return "";
    }
    return path;
}

// disc-default.chd with hunks of the given size and as many of them as
// before, so that its map still decodes and the open would go on to make
// codecs and buffers of that size.
std::vector<uint8_t> with_hunks_of(uint32_t hunkbytes)
{
    std::vector<uint8_t> bytes = file_bytes(fixture_path("chd/disc-default.chd"));
    if (bytes.size() < 124)
        return {};
    uint64_t old_hunk = be_at(bytes, 56, 4);
    uint64_t hunks = (be_at(bytes, 32, 8) + old_hunk - 1) / old_hunk;
    put_be(bytes, 32, hunks * hunkbytes, 8);
    put_be(bytes, 56, hunkbytes, 4);
    return bytes;
}

struct hostile_case {
    const char* name;
    std::vector<uint8_t> (*make)();
    uint64_t file_size;  // 0: the size of what make gives
    uint8_t error_code;
    uint64_t most_growth = 8 * MIB;  // of the server's peak resident size
};

void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.name; }

// Peak resident memory of a process, from its status file; 0 if unknown.
uint64_t peak_resident_bytes(pid_t pid)
{
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib * 1024;
}

std::string meminfo_file(uint64_t available_mib)
{
    const std::string text = "MemTotal:         500000 kB\nMemAvailable:   " +
                             std::to_string(available_mib * 1024) + " kB\n";
    return temporary_copy(std::vector<uint8_t>(text.begin(), text.end()));
}

// Every hostile header is refused from the header and the map header alone,
// at what a small board, a 512 MiB board, a larger machine and this machine
// have available, with the server's peak resident size grown by less than
// 8 MiB (1 MiB for a header beyond a CD); the server then opens and serves a
// real disc as before.
class HostileImage : public testing::TestWithParam<hostile_case> {};

TEST_P(HostileImage, IsRefusedBeforeItTakesMemory)
{
    const hostile_case& c = GetParam();
    const std::vector<uint8_t> head = c.make();
    ASSERT_FALSE(head.empty());
    const std::string image = image_file(head, c.file_size);
    ASSERT_FALSE(image.empty());
    host::disc_model model;
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", model));
    for (uint64_t available_mib : {128ull, 390ull, 512ull, 23552ull, 0ull}) {
        SCOPED_TRACE(available_mib ? std::to_string(available_mib) + " MiB available" : "real MemAvailable");
        const std::string meminfo = available_mib ? meminfo_file(available_mib) : "";
        std::vector<spawn_bind> binds;
        if (!meminfo.empty())
            binds.push_back({meminfo, "/proc/meminfo"});
        served_disc disc;
        const std::string why = start_served_disc(disc, SPAWN_PIPES, image, binds);
        if (why.rfind("skip:", 0) == 0) {
            std::remove(meminfo.c_str());
            std::remove(image.c_str());
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(why, "");
        const uint64_t peak_before = peak_resident_bytes(disc.server.pid);
        ASSERT_GT(peak_before, 0u);

        open_result opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
        ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
        EXPECT_FALSE(opened.opened);
        EXPECT_EQ(int(opened.error_code), int(c.error_code));
        EXPECT_LE(opened.file_requests, 2u) << "the header and the map header";
        const uint64_t growth = peak_resident_bytes(disc.server.pid) - peak_before;
        if (emulator_in_use().empty()) {
            EXPECT_LT(growth, c.most_growth) << "peak resident size grew by " << growth / 1024 << " KiB";
        }

        ASSERT_TRUE(peer_load_image(disc.peer, fixture_path("chd/disc-default.chd"), nullptr));
        ASSERT_TRUE(peer_open(disc.peer, OPEN_TIMEOUT_MS).opened);
        expect_sectors_match(disc, model, sector_run(0, 50), 4);
        if (!meminfo.empty())
            std::remove(meminfo.c_str());
    }
    std::remove(image.c_str());
    SKIP_UNDER_EMULATOR("the server's peak resident size, which is the emulator's own");
}

const hostile_case hostile_cases[] = {
    // Whole frames, just under 128 MiB and 20 MiB; chdman writes at most 428.
    {"hunks_of_128_MiB", [] { return with_hunks_of(54827 * 2448); }, 0, INVALID_DATA},
    {"hunks_of_20_MiB", [] { return with_hunks_of(8566 * 2448); }, 0, INVALID_DATA},
    {"hunks_of_429_frames", [] { return with_hunks_of(429 * 2448); }, 0, INVALID_DATA},
    // A 1 GiB file whose map header claims a map of nearly all of it, for a
    // disc of 37,000 hunks: no map of that many hunks is a tenth as long.
    {"a_1_GiB_map", [] { return v5_image(19584, 37000ull * 19584, (1u << 30) - 1024); }, 1ull << 30,
     INVALID_FILE},
    // Headers claiming more than a CD holds (450,000 frames): a 400 MB map
    // (v4) or 300 MB (v5), and 1.6 GB of one-frame hunks, all refused from
    // the header alone, whatever memory is available.
    {"v4_with_25_000_000_hunks", [] { return v4_header_only(19584, 25000000, 108); }, 1ull << 30, INVALID_DATA, MIB},
    // Nearly 4 GiB of file behind it, where the peer can map that much (a 32-bit one cannot).
    {"v4_with_100_000_000_hunks", [] { return v4_header_only(2448, 100000000, 108); },
     sizeof(void*) >= 8 ? 0xFFFFFF00ull : 1ull << 30, INVALID_DATA, MIB},
    {"v5_with_25_000_000_hunks", [] { return v5_image(19584, 25000000ull * 19584, 1024); }, 1ull << 30,
     INVALID_DATA, MIB},
};

INSTANTIATE_TEST_SUITE_P(Headers, HostileImage, testing::ValuesIn(hostile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One byte of disc-default.chd changed, in what every open reads.
struct flip_case {
    const char* name;
    void (*flip)(std::vector<uint8_t>& image);
};

void PrintTo(const flip_case& c, std::ostream* out) { *out << c.name; }

uint64_t map_offset(const std::vector<uint8_t>& v) { return be_at(v, 40, 8); }
uint64_t first_metadata(const std::vector<uint8_t>& v) { return be_at(v, 48, 8); }

// The first digit after "FRAMES:" in the second track's metadata text.
void flip_frames_of_track_two(std::vector<uint8_t>& v)
{
    uint64_t entry = be_at(v, size_t(first_metadata(v)) + 8, 8);
    const char* text = reinterpret_cast<const char*>(&v[entry + 16]);
    const char* frames = std::strstr(text, "FRAMES:");
    ASSERT_NE(frames, nullptr);
    uint8_t& digit = v[entry + 16 + size_t(frames - text) + 7];
    digit = digit == '9' ? '1' : uint8_t(digit + 1);
}

const flip_case flip_cases[] = {
    {"map_data", [](auto& v) { v[map_offset(v) + 40] ^= 0x10; }},
    {"map_checksum", [](auto& v) { v[map_offset(v) + 10] ^= 0x01; }},
    {"metadata_link", [](auto& v) { v[first_metadata(v) + 15] ^= 0x04; }},
    {"metadata_text", flip_frames_of_track_two},
    {"header_checksum", [](auto& v) { v[90] ^= 0x01; }},
};

// The first open gets the image with the byte flipped (an open error, or a
// wrong track list); the next open of the same image, served intact, gives
// the right track list and every sector exact, as if the first never was.
class FlippedOpen : public testing::TestWithParam<flip_case> {};

TEST_P(FlippedOpen, LeavesNothingToTheNextOpen)
{
    const std::string clean = fixture_path("chd/disc-default.chd");
    std::vector<uint8_t> flipped = file_bytes(clean);
    ASSERT_GT(flipped.size(), 1000u);
    ASSERT_NO_FATAL_FAILURE(GetParam().flip(flipped));
    host::disc_model model;
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", model));
    served_disc disc;
    START_OR_SKIP(disc, SPAWN_PIPES, clean);

    peer_set_image(disc.peer, flipped);
    open_result first = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    ASSERT_EQ(first.status, PEER_OK) << peer_status_name(first.status);
    if (first.opened) {
        EXPECT_EQ(peer_read_sector(disc.peer, 16, false, REPLY_TIMEOUT_MS).status, PEER_OK);
    }

    ASSERT_TRUE(peer_load_image(disc.peer, clean, nullptr));
    open_result again = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    ASSERT_EQ(again.status, PEER_OK) << peer_status_name(again.status);
    ASSERT_TRUE(again.opened) << "open error " << int(again.error_code) << " after a first open that "
                              << (first.opened ? "opened" : "failed with " + std::to_string(first.error_code));
    expect_track_list(again.tracks, model);
    expect_sectors_match(disc, model, whole_disc_sectors(model), 4);
}

INSTANTIATE_TEST_SUITE_P(Bytes, FlippedOpen, testing::ValuesIn(flip_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The chdman-made disc as a v5 image (disc-default.chd) and as v4 (the same
// disc uncompressed, rewritten as version 4 with each hunk's CRC-32).
struct image_variant {
    const char* name;
    std::vector<uint8_t> (*bytes)();
};

const image_variant variants[] = {
    {"v5", [] { return file_bytes(fixture_path("chd/disc-default.chd")); }},
    {"v4", [] { return chd_as_v4(file_bytes(fixture_path("chd/disc-none.chd"))); }},
};

// Opens bytes on a fresh server, paced as a 3,000,000-baud line; the model
// is checked against the track list when the open succeeds.
open_result open_on_fresh_server(const std::vector<uint8_t>& bytes, served_disc& disc, bool& skipped)
{
    const std::string path = temporary_copy(bytes);
    const std::string why = start_served_disc(disc, SPAWN_PIPES, path);
    std::remove(path.c_str());
    skipped = why.rfind("skip:", 0) == 0;
    if (!why.empty()) {
        if (!skipped)
            ADD_FAILURE() << why;
        return open_result{};
    }
    disc.peer.baud = 3000000;
    open_result opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    disc.peer.baud = 0;
    return opened;
}

// A metadata chain that goes back to its first entry after two tracks (it
// used to open as 99 tracks, the first two over and over), or whose third
// entry, of another tag, names itself (it opened as two tracks after 130,822
// file requests and 39 s at 3,000,000 baud here, 71 s in the issue): the
// open is refused as invalid data (15) at once, with no more file requests
// than the open of the intact image takes; the same server then opens the
// intact image and serves it exactly. The times go to the test's output.
TEST(LoopingMetadata, IsRefusedWithinANormalOpensRequests)
{
    host::disc_model model;
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", model));
    for (const auto& [from, to] : {std::pair{2, 1}, std::pair{3, 3}})
    for (const image_variant& v : variants) {
        SCOPED_TRACE(testing::Message() << v.name << ", entry " << from << " back to " << to);
        const std::vector<uint8_t> intact = v.bytes();
        ASSERT_GT(intact.size(), 1000u);
        std::vector<uint8_t> looping = intact;
        ASSERT_TRUE(loop_metadata_chain(looping, from, to));
        if (from == to)  // a tag no lookup asks for: the old reader walked 65,536 steps each time
            std::memcpy(&looping[metadata_chain(looping, size_t(from)).back()], "LOOP", 4);

        bool skipped = false;
        served_disc normal;
        const open_result good = open_on_fresh_server(intact, normal, skipped);
        if (skipped)
            GTEST_SKIP() << "no sandbox for the server";
        ASSERT_EQ(good.status, PEER_OK) << peer_status_name(good.status);
        ASSERT_TRUE(good.opened) << "open error " << int(good.error_code);
        expect_track_list(good.tracks, model);

        served_disc disc;
        const open_result bad = open_on_fresh_server(looping, disc, skipped);
        ASSERT_EQ(bad.status, PEER_OK) << peer_status_name(bad.status);
        EXPECT_FALSE(bad.opened);
        EXPECT_EQ(int(bad.error_code), int(INVALID_DATA));
        EXPECT_LE(bad.file_requests, good.file_requests);
        std::printf("%s, entry %d back to %d: refused in %.1f ms and %" PRIu64 " file requests; the intact "
                    "image opens in %.1f ms and %" PRIu64 " requests\n",
                    v.name, from, to, double(bad.elapsed_us) / 1000, bad.file_requests,
                    double(good.elapsed_us) / 1000, good.file_requests);

        peer_set_image(disc.peer, intact);
        open_result again = peer_open(disc.peer, OPEN_TIMEOUT_MS);
        ASSERT_TRUE(again.opened) << "open error " << int(again.error_code);
        expect_track_list(again.tracks, model);
        expect_sectors_match(disc, model, whole_disc_sectors(model), 4);
    }
}

// One byte flipped in a stored hunk of the v4 disc: the map's CRC-32 catches
// it, the hunk is fetched again like any hunk that fails its check, and its
// sectors are answered as not served (the generated header, zero data),
// never with the damaged byte; the hunks beside it are served exactly.
TEST(V4HunkCrc, AFlippedByteInAStoredHunkIsNeverServed)
{
    host::disc_model model;
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", model));
    std::vector<uint8_t> v4 = variants[1].bytes();
    ASSERT_GT(v4.size(), 1000u);
    const uint32_t frames_per_hunk = uint32_t(be_at(v4, 44, 4) / 2448);
    const host::model_track& first = model.tracks()[0];
    const uint32_t hunk = 400 / frames_per_hunk;
    ASSERT_LT((hunk + 2) * frames_per_hunk, uint32_t(first.length));
    const size_t entry = 108 + size_t(hunk) * 16;
    ASSERT_EQ(v4[entry + 15], 2) << "stored uncompressed";
    v4[be_at(v4, entry, 8) + 100] ^= 0x01;

    bool skipped = false;
    served_disc disc;
    const open_result opened = open_on_fresh_server(v4, disc, skipped);
    if (skipped)
        GTEST_SKIP() << "no sandbox for the server";
    ASSERT_TRUE(opened.opened) << "open error " << int(opened.error_code);
    const uint16_t resends_before = peer_stats(disc.peer, REPLY_TIMEOUT_MS).stats.resend_count;

    const int32_t damaged_from = first.start + int32_t(hunk * frames_per_hunk);
    const std::vector<int32_t> damaged = sector_run(damaged_from, int32_t(frames_per_hunk));
    std::vector<sector_reply> replies;
    ASSERT_EQ(peer_read_sectors(disc.peer, damaged, 4, false, REPLY_TIMEOUT_MS, replies), PEER_OK);
    expect_not_served_data(damaged, replies);
    EXPECT_GT(peer_stats(disc.peer, REPLY_TIMEOUT_MS).stats.resend_count, resends_before)
        << "the failed check is retried as a re-request";
    expect_sectors_match(disc, model, sector_run(damaged_from - int32_t(frames_per_hunk), int32_t(frames_per_hunk)), 4);
    expect_sectors_match(disc, model, sector_run(damaged_from + int32_t(frames_per_hunk), int32_t(frames_per_hunk)), 4);
}

}  // namespace
