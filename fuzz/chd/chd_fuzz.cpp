// chd_fuzz — libFuzzer target: arbitrary bytes as a CHD file.
//
// Opens the input through an in-memory core_file, reads every hunk (up to a
// bound that keeps one run short) and walks the metadata. Any crash, hang,
// sanitizer report or read past the end of the input is a bug.
//
//   cmake -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKALVO_FUZZ=ON
//   fuzz/chd/make_corpus.sh corpus && build-fuzz/fuzz/chd/chd_fuzz -max_len=100000 corpus

#include "chd.h"
#include "memory_file.h"

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t MAX_HUNKS_PER_INPUT = 2048;
constexpr uint32_t MAX_HUNK_BYTES = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    memory_file in = make_memory_file(data, size);
    chd_file* chd = nullptr;
    if (chd_open_core_file(&in.file, CHD_OPEN_READ, nullptr, &chd) != CHDERR_NONE)
        return 0;
    const chd_header* h = chd_get_header(chd);
    if (h->hunkbytes <= MAX_HUNK_BYTES) {
        std::vector<uint8_t> hunk(h->hunkbytes);
        uint32_t hunks = h->totalhunks < MAX_HUNKS_PER_INPUT ? h->totalhunks : MAX_HUNKS_PER_INPUT;
        for (uint32_t n = 0; n < hunks; n++)
            chd_read(chd, n, hunk.data());
    }
    uint8_t meta[256];
    uint32_t length;
    for (uint32_t i = 0; i < 4; i++)
        chd_get_metadata(chd, CHDMETATAG_WILDCARD, i, meta, sizeof meta, &length, nullptr,
                         nullptr);
    chd_close(chd);
    return 0;
}
