// chd_test_util.h — in-memory core_file that logs every access, and the
// expected logical bytes of CHD fixtures derived from their sources.
#pragma once

#include "chd.h"
#include "chd_edit.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct read_record {
    uint64_t offset;
    uint64_t length;
    bool operator==(const read_record&) const = default;
};

// A core_file over a byte vector. Records each read and counts the other
// callbacks; a read not directly preceded by a SEEK_SET, or a read with an
// item size other than 1, is counted as a protocol fault.
struct memory_file {
    core_file file;  // first, so the callbacks can find the record
    std::vector<uint8_t> data;
    uint64_t position = 0;
    bool seek_pending = false;
    std::vector<read_record> reads;
    int size_calls = 0;
    int close_calls = 0;
    int faults = 0;
    uint64_t past_end = 0;  // reads that asked for bytes beyond the end
    // Reads that begin at fail_at fail (return nothing) this many more times,
    // as over a line whose host went silent.
    uint64_t fail_at = UINT64_MAX;
    int failures_left = 0;

    explicit memory_file(std::vector<uint8_t> bytes);
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    core_file* core() { return &file; }
    void clear_log() { reads.clear(); }
};

std::vector<uint8_t> read_whole_file(const std::string& path);

// $KALVO_FIXTURES/name, or "" when the fixture directory is not known.
std::string fixture_path(const std::string& name);

// Logical bytes a CD CHD made from cue_path holds: every track's stored frames
// (2352 sector bytes, audio big-endian, cooked sectors zero-padded, then 96
// zero subcode bytes), each track padded to a multiple of 4 frames.
bool expected_cd_image(const std::string& cue_path, std::vector<uint8_t>& out, std::string& error);

// Opens bytes as a CHD; returns the error and leaves *chd null on failure.
chd_error open_memory(memory_file& f, chd_file** chd);

// Skips the test when the fixture directory is not known.
#define REQUIRE_FIXTURE(path)                                          \
    do {                                                               \
        if ((path).empty())                                            \
            GTEST_SKIP() << "KALVO_FIXTURES is not set";               \
    } while (0)

// Big-endian fields of CHD structures, for reading and patching fixtures
// (put_be comes with chd_edit.h).
inline uint64_t get_be(const std::vector<uint8_t>& v, uint64_t at, int bytes) { return be_at(v, size_t(at), bytes); }

// Runs chdman with the arguments and returns its standard output.
std::string run_chdman(const std::string& args);
