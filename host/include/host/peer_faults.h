// peer_faults.h — damage done on purpose to the file data (and sector requests) the host sends.
//
// Tests and benchmarks play a bad line or a bad host with these: a file-data frame lost whole,
// a byte flipped under a stale checksum (the server drops the frame), or a byte flipped with the
// checksum made good again (only the hunk's own check can find it). The draws come from the
// connection's seeded generator, so a seed gives the same damage on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

// Applied to every MSG_FILE_DATA frame the connection sends; may be changed between calls.
struct peer_faults {
    double drop = 0;           // probability a frame is not sent at all
    double corrupt = 0;        // a payload byte flipped, checksum left stale
    double corrupt_valid = 0;  // a data byte flipped and the checksum recomputed
    bool silent = false;       // answer no file request (they are still counted)
    double request_drop = 0;   // probability a sector request (S or C) is not sent
};

enum fault_outcome : uint8_t { FAULT_NONE, FAULT_DROPPED, FAULT_CORRUPT, FAULT_CORRUPT_VALID };

// Draws the fate of one whole encoded file-data frame and damages it in place; a dropped frame
// is left as it was and must not be sent.
fault_outcome apply_faults(const peer_faults& faults, std::mt19937_64& rng, uint8_t* frame, size_t size);

// "", "dropped", "corrupt" or "corrupt-valid", as traces show it.
const char* fault_name(fault_outcome outcome);
