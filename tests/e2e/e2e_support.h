// e2e_support.h — running the real server against the host library on the
// fixture images, and checking its replies against the reference disc model.
#pragma once

#include "chd.h"
#include "chd_edit.h"
#include "host/disc_model.h"
#include "host/peer.h"
#include "host/spawn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

constexpr int OPEN_TIMEOUT_MS = 15000;
constexpr int REPLY_TIMEOUT_MS = 15000;

// Path of a fixture file (relative to KALVO_FIXTURES).
std::string fixture_path(const std::string& name);

// One server in its sandbox with a host connection to it. The destructor
// kills and reaps the server if it still runs.
struct served_disc {
    spawned_server server;
    peer_connection peer;
    served_disc() = default;
    served_disc(const served_disc&) = delete;
    served_disc& operator=(const served_disc&) = delete;
    ~served_disc();
};

// Spawns the server on the transport, waits for its banner and loads image
// (a fixture name or an absolute path). Returns "" when it is ready, else why
// not; a reason starting with "skip:" means the sandbox is not available.
// binds are extra (source, target) binds inside the server's namespace.
std::string start_served_disc(served_disc& disc, spawn_transport transport, const std::string& image,
                              const std::vector<spawn_bind>& binds = {});

// Starts a server or skips / fails the running test; use as
//   START_OR_SKIP(disc, SPAWN_PIPES, "chd/disc-default.chd");
// (extra binds may follow the image).
#define START_OR_SKIP(disc, ...)                                           \
    do {                                                                   \
        std::string why_ = start_served_disc(disc, __VA_ARGS__);           \
        if (why_.rfind("skip:", 0) == 0)                                   \
            GTEST_SKIP() << why_;                                          \
        ASSERT_EQ(why_, "");                                               \
    } while (0)

// One CHT2 metadata entry of a CD CHD, for patched_chd_copy.
struct metadata_entry {
    uint32_t tag;
    std::string text;
};
using metadata_edit = void (*)(metadata_entry& entry, int index);

// A test with the model of disc.cue and a server that has opened a CHD of it.
class DiscTest : public testing::Test {
protected:
    // Fails or skips the test when the server cannot be started or the open
    // fails; faults apply from the open on.
    void open_disc(spawn_transport transport, const std::string& image, peer_faults faults = {});
    void open_patched_disc(metadata_edit edit);

    host::disc_model model;
    served_disc disc;
    open_result opened;
};

#define OPEN_DISC_OR_SKIP(...)                      \
    do {                                            \
        open_disc(__VA_ARGS__);                     \
        if (HasFatalFailure() || IsSkipped())       \
            return;                                 \
    } while (0)

// The same for a copy of disc-default.chd whose track metadata edit changed
// (over pipes, no faults); checks only that the open gave five tracks.
#define OPEN_PATCHED_DISC_OR_SKIP(edit)             \
    do {                                            \
        open_patched_disc(edit);                    \
        if (HasFatalFailure() || IsSkipped())       \
            return;                                 \
    } while (0)

// Loads the reference model of a fixture cue sheet; fails the test if it cannot.
void load_model(const std::string& cue, host::disc_model& model);

// Every sector from the first pregap to a little past the end, plus a few
// before 0.
std::vector<int32_t> whole_disc_sectors(const host::disc_model& model);

// count sectors from first on.
std::vector<int32_t> sector_run(int32_t first, int32_t count);

// Compares each reply with the model's for its sector; returns how many
// differ, and reports the first few.
size_t count_mismatches(const host::disc_model& model, const std::vector<int32_t>& sectors,
                        const std::vector<sector_reply>& replies);

// Each reply is a not-served sector of a Mode 1 data track: status 0xD1, the
// generated sync and header, zero data.
void expect_not_served_data(const std::vector<int32_t>& sectors, const std::vector<sector_reply>& replies);

// Reads all sectors with a window of requests in flight and checks them.
void expect_sectors_match(served_disc& disc, const host::disc_model& model,
                          const std::vector<int32_t>& sectors, size_t window);

// The server's track list against the model's.
void expect_track_list(const std::vector<track_info>& got, const host::disc_model& model);

// A copy of a CD CHD in a temporary file with every CHT2 metadata entry
// passed to edit (tag and text may be changed, the text's length may not).
// Returns the copy's path, or "" (and fails the test) when the file cannot
// be walked.
std::string patched_chd_copy(const std::string& source, metadata_edit edit);

// Writes bytes to a new temporary file; returns its path, or "" (and fails
// the test).
std::string temporary_copy(const std::vector<uint8_t>& bytes);

// Reads a whole file.
std::vector<uint8_t> file_bytes(const std::string& path);

// The bytes the CHD library tells its memory check an open of the image
// will take (SEEK_SET reads only, as the library makes), 0 when the open fails first.
uint64_t library_open_bytes(const std::string& path);

// Offsets of the reads that walk a v5 CHD's metadata chain: each entry's
// 16-byte header and its data behind it.
std::set<uint32_t> metadata_read_offsets(const std::string& path);
