// chd_edit.h — chdman-made CHD images rewritten for tests: an uncompressed v5
// image as version 4 (this chdman writes only v5), and a metadata chain made
// to loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The uncompressed v5 CHD (chdman -c none) as a v4 file of the same hunks:
// the 108-byte header, a map of uncompressed entries each with its hunk's
// CRC-32 (a zero hunk a mini entry), the cookie, the metadata chain, then the
// hunks. Empty when the input is not such a file.
std::vector<uint8_t> chd_as_v4(const std::vector<uint8_t>& v5);

// A v4 header of hunks of hunkbytes (logical size to match, no metadata, a
// SHA-1 byte set) at the start of size zero bytes: what a hostile host serves.
std::vector<uint8_t> v4_header_only(uint32_t hunkbytes, uint32_t hunks, size_t size);

// Points the next link of the chain's entry `from` back at its entry `to`
// (both 1-based, to <= from), so that the chain loops after `from` entries:
// (2, 1) goes round its first two tracks, (3, 3) repeats its third entry for
// ever. A v4 or v5 file; false when the chain is shorter.
bool loop_metadata_chain(std::vector<uint8_t>& chd, int from, int to = 1);

// Big-endian fields of CHD structures (bounds-checked: a test that reaches
// past the bytes fails with an exception, never reads garbage).
uint64_t be_at(const std::vector<uint8_t>& bytes, size_t at, int width);
void put_be(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int width);

// File offsets of the metadata entries in chain order (at most limit).
std::vector<uint64_t> metadata_chain(const std::vector<uint8_t>& chd, size_t limit = 1000);
