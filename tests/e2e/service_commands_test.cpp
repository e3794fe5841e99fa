// Opens, re-opens, open errors and flushes of the served disc.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The reply of a sector that was not served: zeros, with the generated header
// on a data track.
std::vector<uint8_t> unserved_data_sector(int32_t s)
{
    std::vector<uint8_t> sector(RAW_SECTOR_BYTES, 0);
    host::model_sector_header(s, sector.data());
    return sector;
}

using Flush = DiscTest;

TEST_F(Flush, DropsWaitingCommandsAfterAnsweringTheSectorInProgress)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");

    // The host goes quiet, so the first sector's hunk cannot arrive and the
    // worker waits for it while the other requests wait: more of them than
    // the queue holds, the rest spilled behind it during the transfer.
    const int32_t first = model.tracks()[0].start + 800;
    disc.peer.faults.silent = true;
    for (int32_t s = first; s < first + 20; ++s)
        peer_send_raw(disc.peer, encode_read_sector(s, false));
    for (int i = 0; i < 30; ++i)
        peer_pump(disc.peer, 10);
    ASSERT_EQ(peer_units_waiting(disc.peer), 0u) << "a sector was answered without its hunk";

    flush_result flushed = peer_flush(disc.peer, 0x7F, REPLY_TIMEOUT_MS);
    ASSERT_EQ(flushed.status, PEER_OK) << peer_status_name(flushed.status);
    EXPECT_EQ(flushed.tag, 0x7F);
    ASSERT_EQ(flushed.before.size(), 1u) << "only the sector in progress is answered";
    const peer_unit& answered = flushed.before[0];
    EXPECT_EQ(answered.kind, UNIT_SECTOR);
    EXPECT_EQ(answered.type, SECTOR_STATUS_DATA);
    EXPECT_EQ(answered.payload, unserved_data_sector(first));
    peer_unit late;
    EXPECT_EQ(peer_wait_unit(disc.peer, late, 300), PEER_TIMEOUT) << "a dropped command was answered";

    // Once the host answers again the re-requested range arrives and the same
    // sectors are served in full.
    disc.peer.faults.silent = false;
    expect_sectors_match(disc, model, sector_run(first, 4), 4);

    flush_result empty = peer_flush(disc.peer, 0, REPLY_TIMEOUT_MS);
    EXPECT_EQ(empty.status, PEER_OK);
    EXPECT_EQ(empty.tag, 0);
    EXPECT_TRUE(empty.before.empty());
}

// Pumps until the server has made no file request for quiet_ms (at most
// timeout_ms).
void pump_until_quiet(peer_connection& peer, int quiet_ms, int timeout_ms)
{
    const int64_t deadline = peer_now_us() + int64_t(timeout_ms) * 1000;
    uint64_t seen = peer.counters.file_requests;
    int64_t last_change = peer_now_us();
    while (peer_now_us() < deadline && peer_now_us() - last_change < int64_t(quiet_ms) * 1000) {
        peer_pump(peer, 10);
        if (peer.counters.file_requests != seen) {
            seen = peer.counters.file_requests;
            last_change = peer_now_us();
        }
    }
}

// A flush drops an open that waits in the queue like any command, but an
// open that the worker has begun runs on, and its reply precedes the
// acknowledgement.
TEST_F(Flush, DropsAWaitingOpenButNotOneInProgress)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");
    const auto size = uint32_t(peer_image_size(disc.peer));

    // The worker is held by a sector whose hunk the silent host never sends.
    const int32_t first = model.tracks()[0].start + 800;
    disc.peer.faults.silent = true;
    peer_send_raw(disc.peer, encode_read_sector(first, false));
    peer_send_raw(disc.peer, encode_open(size));
    for (int i = 0; i < 20; ++i)
        peer_pump(disc.peer, 10);
    ASSERT_EQ(peer_units_waiting(disc.peer), 0u);
    flush_result dropped = peer_flush(disc.peer, 0x21, REPLY_TIMEOUT_MS);
    ASSERT_EQ(dropped.status, PEER_OK) << peer_status_name(dropped.status);
    ASSERT_EQ(dropped.before.size(), 1u);
    EXPECT_EQ(dropped.before[0].kind, UNIT_SECTOR);
    // No track list: a reply to the dropped open would upset the reads.
    disc.peer.faults.silent = false;
    expect_sectors_match(disc, model, sector_run(first, 4), 4);

    // With the decoder idle, the next read at offset 0 is the new open's.
    pump_until_quiet(disc.peer, 300, 5000);
    disc.peer.faults.silent = true;
    const size_t logged = disc.peer.file_request_log.size();
    peer_send_raw(disc.peer, encode_open(size));
    for (int i = 0; i < 300 && disc.peer.file_request_log.size() == logged; ++i)
        peer_pump(disc.peer, 10);
    ASSERT_GT(disc.peer.file_request_log.size(), logged);
    ASSERT_EQ(disc.peer.file_request_log[logged].range.offset, 0u);
    disc.peer.faults.silent = false;  // the open's re-request is answered
    flush_result after_open = peer_flush(disc.peer, 0x22, REPLY_TIMEOUT_MS);
    ASSERT_EQ(after_open.status, PEER_OK) << peer_status_name(after_open.status);
    EXPECT_EQ(after_open.tag, 0x22);
    ASSERT_EQ(after_open.before.size(), 1u);
    EXPECT_EQ(after_open.before[0].kind, UNIT_FRAME);
    EXPECT_EQ(after_open.before[0].type, MSG_TRACK_LIST);
    expect_sectors_match(disc, model, sector_run(first, 4), 4);
}

using Open = DiscTest;

// The install asks for hunk 0 itself: once that decode is done, a sector of
// hunk 0 is served even with the host silent.
TEST_F(Open, DecodesHunkZeroBeforeAnySectorIsAsked)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");
    // Its request may come before the track list does.
    pump_until_quiet(disc.peer, 300, 5000);
    disc.peer.faults.silent = true;
    const uint64_t requests = disc.peer.counters.file_requests;
    std::vector<sector_reply> replies;
    ASSERT_EQ(peer_read_sectors(disc.peer, {0}, 1, false, 3000, replies), PEER_OK);
    EXPECT_EQ(count_mismatches(model, {0}, replies), 0u);
    // Only the prefetch behind it may have asked for more.
    EXPECT_LE(disc.peer.counters.file_requests, requests + 1);
}

using Reopen = DiscTest;

TEST_F(Reopen, SameImageComesFromTheChunkCacheAnotherSizeResetsIt)
{
    OPEN_DISC_OR_SKIP(SPAWN_PIPES, "chd/disc-default.chd");
    const open_result first = opened;
    const std::vector<int32_t> sectors = sector_run(0, 300);
    expect_sectors_match(disc, model, sectors, 4);

    const size_t log_before = disc.peer.file_request_log.size();
    open_result again = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    ASSERT_TRUE(again.opened);
    expect_track_list(again.tracks, model);
    // Only the 124-byte header at offset 0 and the track metadata (one read
    // per chain entry and one per track's text, which no check covers) cross
    // the line again: the header's SHA-1 proves the image is the one cached,
    // so the map comes from memory. A prefetch of the reads before may still
    // send its request during the open.
    const std::set<uint32_t> metadata = metadata_read_offsets(fixture_path("chd/disc-default.chd"));
    std::vector<uint32_t> header_reads;
    size_t other_reads = 0;
    for (size_t i = log_before; i < disc.peer.file_request_log.size(); ++i) {
        const file_range range = disc.peer.file_request_log[i].range;
        if (range.offset == 0)
            header_reads.push_back(range.length);
        else if (!metadata.count(range.offset))
            ++other_reads;
    }
    EXPECT_EQ(header_reads, std::vector<uint32_t>{124});
    EXPECT_LE(other_reads, 1u);
    EXPECT_LE(again.file_requests, 1 + metadata.size() + 1);
    // Well inside what the first pass decoded, its prefetch included.
    const uint64_t before_reads = disc.peer.counters.file_requests;
    expect_sectors_match(disc, model, sector_run(0, 200), 4);
    EXPECT_EQ(disc.peer.counters.file_requests, before_reads) << "cached hunks were fetched again";

    std::string error;
    ASSERT_TRUE(peer_load_image(disc.peer, fixture_path("chd/iso.chd"), &error)) << error;
    ASSERT_TRUE(peer_open(disc.peer, OPEN_TIMEOUT_MS).opened);
    ASSERT_TRUE(peer_load_image(disc.peer, fixture_path("chd/disc-default.chd"), &error)) << error;
    open_result after_reset = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    ASSERT_TRUE(after_reset.opened);
    EXPECT_GE(after_reset.file_requests + 1, first.file_requests);
    expect_sectors_match(disc, model, sector_run(0, 40), 4);
}

void rename_track_tags(metadata_entry& entry, int)
{
    entry.tag = CHD_MAKE_TAG('C', 'H', 'T', 'X');
}

std::string without_track_metadata()
{
    return patched_chd_copy("chd/disc-default.chd", rename_track_tags);
}

// A raw image of 4096-byte hunks whose header claims CD frames as units.
std::string cd_units_in_raw_hunks()
{
    std::vector<uint8_t> bytes = file_bytes(fixture_path("chd/raw-zlib.chd"));
    if (bytes.size() < 124)
        return "";
    const uint8_t units[4] = {0, 0, 0x09, 0x90};  // 2448, big-endian, at offset 60
    std::copy(units, units + 4, bytes.begin() + 60);
    return temporary_copy(bytes);
}

struct open_error_case {
    const char* name;
    const char* image;         // fixture name, or null for a made copy
    std::string (*make)();     // makes the copy in a temporary file
    uint8_t code;
};

void PrintTo(const open_error_case& c, std::ostream* out) { *out << c.name; }

class OpenError : public testing::TestWithParam<open_error_case> {};

TEST_P(OpenError, IsReportedWithItsCodeAndLeavesNoImage)
{
    const open_error_case& c = GetParam();
    const std::string image = c.image ? c.image : c.make();
    ASSERT_FALSE(image.empty());
    served_disc disc;
    const std::string why = start_served_disc(disc, SPAWN_PIPES, image);
    open_result opened;
    if (why.empty())
        opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    if (!c.image)
        std::remove(image.c_str());
    if (why.rfind("skip:", 0) == 0)
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
    EXPECT_FALSE(opened.opened);
    EXPECT_EQ(int(opened.error_code), int(c.code));

    sector_reply reply = peer_read_sector(disc.peer, 16, false, REPLY_TIMEOUT_MS);
    ASSERT_EQ(reply.status, PEER_OK);
    EXPECT_EQ(reply.status_byte, SECTOR_STATUS_AUDIO);
    EXPECT_TRUE(std::all_of(reply.data.begin(), reply.data.end(), [](uint8_t b) { return b == 0; }));
}

const open_error_case open_error_cases[] = {
    {"not_a_chd", "disc.cue", nullptr, uint8_t(OPEN_ERR_CHD_BASE + CHDERR_INVALID_DATA)},
    {"hard_disk", "chd/hd.chd", nullptr, OPEN_ERR_NOT_CD},
    {"raw_512_byte_units", "chd/raw-zlib.chd", nullptr, OPEN_ERR_NOT_CD},
    {"cd_units_in_hunks_of_no_whole_frames", nullptr, cd_units_in_raw_hunks, OPEN_ERR_NOT_CD},
    {"no_track_metadata", nullptr, without_track_metadata, OPEN_ERR_NO_TRACKS},
    {"needs_a_parent", "chd/child.chd", nullptr, uint8_t(OPEN_ERR_CHD_BASE + CHDERR_REQUIRES_PARENT)},
};

INSTANTIATE_TEST_SUITE_P(Images, OpenError, testing::ValuesIn(open_error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One open of a run against a faked "/proc/meminfo": the MemAvailable figure
// the kernel reports at that moment, the image, and what the open answers.
struct memory_step {
    uint64_t available_kib;  // with plus_library, on top of the library's part for the image
    bool plus_library;
    const char* image;
    bool fill_cache;     // read the whole disc afterwards
    uint8_t error_code;  // 0: the open succeeds and serves the disc exactly
};

struct memory_case {
    const char* name;
    std::vector<memory_step> steps;
};

std::string meminfo_text(uint64_t available_kib)
{
    return "MemTotal:         500000 kB\nMemFree:           20000 kB\nMemAvailable:   " +
           std::to_string(available_kib) + " kB\n";
}

// Rewritten in place: the bind over "/proc/meminfo" follows the inode.
bool rewrite_file(const std::string& path, const std::string& text)
{
    FILE* file = std::fopen(path.c_str(), "r+");
    if (!file)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
              ftruncate(fileno(file), off_t(text.size())) == 0;
    return std::fclose(file) == 0 && ok;
}

constexpr uint64_t MIB_IN_KIB = 1024;
constexpr uint8_t OUT_OF_MEMORY = OPEN_ERR_CHD_BASE + CHDERR_OUT_OF_MEMORY;

// disc-default.chd has 8-frame hunks (24 buffers: 459 KiB), disc-hs4.chd
// 4-frame ones (230 KiB). The CHD library's part (map and codec state, which
// it reports before it allocates), five hunks that the decoder may take while
// it retries a damaged hunk (96 KiB) and then the buffers must fit in what is
// available, counting the buffers the open frees, with 4 MiB to spare; the
// chunk cache's 150 MiB reserve only decides what is cached.
class HunkMemory : public testing::TestWithParam<memory_case> {};

void PrintTo(const memory_case& c, std::ostream* out) { *out << c.name; }

TEST_P(HunkMemory, BuffersAreRefusedOnlyWhenTheyDoNotFit)
{
    const memory_case& c = GetParam();
    const std::string first = meminfo_text(c.steps[0].available_kib);
    const std::string path = temporary_copy(std::vector<uint8_t>(first.begin(), first.end()));
    ASSERT_FALSE(path.empty());
    host::disc_model model;
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", model));
    served_disc disc;
    const std::string why = start_served_disc(disc, SPAWN_PIPES, c.steps[0].image, {{path, "/proc/meminfo"}});
    if (why.rfind("skip:", 0) == 0) {
        std::remove(path.c_str());
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(why, "");

    for (size_t i = 0; i < c.steps.size(); ++i) {
        const memory_step& step = c.steps[i];
        SCOPED_TRACE(testing::Message() << "open " << i + 1 << ": " << step.image << " with "
                                        << step.available_kib << " KiB available");
        uint64_t available_kib = step.available_kib;
        if (step.plus_library) {
            uint64_t library = library_open_bytes(fixture_path(step.image));
            ASSERT_GT(library, 0u);
            available_kib += (library + 1023) / 1024;
        }
        ASSERT_TRUE(rewrite_file(path, meminfo_text(available_kib)));
        std::string error;
        ASSERT_TRUE(peer_load_image(disc.peer, fixture_path(step.image), &error)) << error;
        open_result opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
        ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
        if (step.error_code != 0) {
            EXPECT_FALSE(opened.opened);
            EXPECT_EQ(int(opened.error_code), int(step.error_code));
            sector_reply none = peer_read_sector(disc.peer, 16, false, REPLY_TIMEOUT_MS);
            EXPECT_EQ(none.status_byte, SECTOR_STATUS_AUDIO) << "no image after the refusal";
            continue;
        }
        ASSERT_TRUE(opened.opened) << "open error " << int(opened.error_code);
        if (step.fill_cache)
            expect_sectors_match(disc, model, whole_disc_sectors(model), 4);
        else
            expect_sectors_match(disc, model, sector_run(0, 100), 4);
    }
    std::remove(path.c_str());
}

const memory_case hunk_memory_cases[] = {
    {"first_open_on_a_small_board", {{140 * MIB_IN_KIB, false, "chd/disc-default.chd", false, 0}}},
    // The first open leaves a 64 KiB budget, which the 2.3 MB image fills;
    // the kernel then reports that much less.
    {"reopen_after_the_cache_filled_its_budget",
     {{150 * MIB_IN_KIB + 64, false, "chd/disc-default.chd", true, 0},
      {149 * MIB_IN_KIB + 512, false, "chd/disc-default.chd", false, 0}}},
    {"buffers_that_do_not_fit", {{2 * MIB_IN_KIB, false, "chd/disc-default.chd", false, OUT_OF_MEMORY}}},
    {"the_library_part_alone_does_not_fit",
     {{4 * MIB_IN_KIB - 64, true, "chd/disc-default.chd", false, OUT_OF_MEMORY}}},
    // 96 KiB + 459 KiB + 4 MiB fit in 4 MiB + 400 KiB once the 230 KiB held are freed.
    {"the_buffers_the_open_frees_count",
     {{1024 * MIB_IN_KIB, false, "chd/disc-hs4.chd", false, 0},
      {4 * MIB_IN_KIB + 400, true, "chd/disc-default.chd", false, 0}}},
    {"short_by_more_than_the_freed_buffers",
     {{1024 * MIB_IN_KIB, false, "chd/disc-hs4.chd", false, 0},
      {4 * MIB_IN_KIB + 100, true, "chd/disc-default.chd", false, OUT_OF_MEMORY}}},
    // A same-sized re-open reuses its buffers: it needs only the library's part.
    {"reopen_with_the_same_hunks_needs_no_buffers",
     {{1024 * MIB_IN_KIB, false, "chd/disc-default.chd", false, 0},
      {4 * MIB_IN_KIB + 128, true, "chd/disc-default.chd", false, 0}}},
};

INSTANTIATE_TEST_SUITE_P(Meminfo, HunkMemory, testing::ValuesIn(hunk_memory_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenError, SilentHostEndsInAReadErrorAfterTheRetries)
{
    served_disc disc;
    START_OR_SKIP(disc, SPAWN_PIPES, "chd/disc-default.chd");
    disc.peer.faults.silent = true;
    open_result opened = peer_open(disc.peer, 30000);
    ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
    EXPECT_FALSE(opened.opened);
    EXPECT_EQ(int(opened.error_code), OPEN_ERR_CHD_BASE + CHDERR_READ_ERROR);
    // 31 silent periods of 300 ms, with a request before each.
    EXPECT_EQ(opened.file_requests, 31u);
    EXPECT_GT(opened.elapsed_us, 9000000);
    EXPECT_LT(opened.elapsed_us, 12000000);
}

// An open written the moment the banner arrives may be flushed with the
// server's input at its speed switch; the host sends it again when nothing at
// all has come back, so the open still succeeds, and only once.
TEST(OpenRetry, AnOpenSentStraightAfterTheBannerStillOpens)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        served_disc disc;
        spawn_options options;
        options.server_path = std::getenv("KALVO_SERVER") ? std::getenv("KALVO_SERVER") : "";
        options.transport = SPAWN_PIPES;
        spawn_result spawned = spawn_server(options);
        if (!spawned.ok)
            GTEST_SKIP() << spawned.error;
        disc.server = spawned.server;
        ASSERT_TRUE(peer_attach(disc.peer, disc.server.read_fd, disc.server.write_fd));
        ASSERT_TRUE(peer_load_image(disc.peer, fixture_path("chd/disc-default.chd"), nullptr));
        ASSERT_EQ(peer_wait_banner(disc.peer, 10000, 0).status, PEER_OK);
        open_result opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
        ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
        EXPECT_TRUE(opened.opened);
        stats_result stats = peer_stats(disc.peer, REPLY_TIMEOUT_MS);
        EXPECT_EQ(stats.status, PEER_OK) << "a second track list would stand in its place";
    }
}

}  // namespace
