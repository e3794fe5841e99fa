// chd_fuzz — libFuzzer target: arbitrary bytes as a CHD file.
//
// Opens the input through an in-memory core_file, reads every hunk (up to a
// bound that keeps one run short) and walks the metadata. Any crash, hang,
// sanitizer report or read past the end of the input is a bug.
//
//   cmake -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKALVO_FUZZ=ON
//   fuzz/chd/make_corpus.sh corpus && build-fuzz/fuzz/chd/chd_fuzz -max_len=100000 corpus

#include "chd.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t MAX_HUNKS_PER_INPUT = 2048;
constexpr uint32_t MAX_HUNK_BYTES = 1u << 20;

struct input_file {
    core_file file;  // first, so the callbacks can find the record
    const uint8_t* data;
    uint64_t size;
    uint64_t position;
};

input_file* owner(core_file* f) { return reinterpret_cast<input_file*>(f); }

uint64_t input_fsize(core_file* f) { return owner(f)->size; }

size_t input_fread(void* buffer, size_t size, size_t count, core_file* f)
{
    input_file* in = owner(f);
    uint64_t n = uint64_t(size) * count;
    // The library promises never to ask for bytes past the end.
    if (in->position > in->size || n > in->size - in->position)
        std::abort();
    if (n)
        std::memcpy(buffer, in->data + in->position, n);
    in->position += n;
    return count;
}

int input_fclose(core_file*) { return 0; }

int input_fseek(core_file* f, int64_t offset, int whence)
{
    if (whence != SEEK_SET)
        std::abort();
    owner(f)->position = uint64_t(offset);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    input_file in{{nullptr, input_fsize, input_fread, input_fclose, input_fseek}, data, size, 0};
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
