// chd_decode_bench — decodes every hunk of a CHD held in memory and reports
// the decoded throughput. The file is read into memory first so that only
// the library's own work (map, codecs, ECC regeneration, CRC) is timed.
//
//   chd_decode_bench IMAGE.chd [PASSES]
//
// Prints one line: image, hunks, decoded bytes, best seconds of the passes,
// decoded MB/s (10^6 bytes).

#include "chd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct memory_image {
    core_file file;  // first, so the callbacks can find the record
    std::vector<uint8_t> data;
    uint64_t position = 0;
};

memory_image* owner(core_file* f) { return reinterpret_cast<memory_image*>(f); }

uint64_t image_fsize(core_file* f) { return owner(f)->data.size(); }

size_t image_fread(void* buffer, size_t size, size_t count, core_file* f)
{
    memory_image* m = owner(f);
    uint64_t n = uint64_t(size) * count;
    uint64_t avail = m->position < m->data.size() ? m->data.size() - m->position : 0;
    if (n > avail)
        n = avail;
    std::memcpy(buffer, m->data.data() + m->position, n);
    m->position += n;
    return size ? size_t(n / size) : 0;
}

int image_fclose(core_file*) { return 0; }

int image_fseek(core_file* f, int64_t offset, int whence)
{
    memory_image* m = owner(f);
    if (whence == SEEK_SET)
        m->position = uint64_t(offset);
    else if (whence == SEEK_CUR)
        m->position += uint64_t(offset);
    else
        m->position = m->data.size() + uint64_t(offset);
    return 0;
}

// One full decode; returns seconds, or a negative value on an error.
double decode_all(memory_image& image, uint64_t* bytes, uint32_t* hunks)
{
    chd_file* chd = nullptr;
    auto start = std::chrono::steady_clock::now();
    chd_error e = chd_open_core_file(&image.file, CHD_OPEN_READ, nullptr, &chd);
    if (e != CHDERR_NONE) {
        std::fprintf(stderr, "open: %s\n", chd_error_string(e));
        return -1;
    }
    const chd_header* h = chd_get_header(chd);
    std::vector<uint8_t> hunk(h->hunkbytes);
    for (uint32_t n = 0; n < h->totalhunks; n++) {
        e = chd_read(chd, n, hunk.data());
        if (e != CHDERR_NONE) {
            std::fprintf(stderr, "hunk %u: %s\n", n, chd_error_string(e));
            chd_close(chd);
            return -1;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *bytes = uint64_t(h->totalhunks) * h->hunkbytes;
    *hunks = h->totalhunks;
    chd_close(chd);
    return seconds;
}

bool load_file(const char* path, std::vector<uint8_t>& out)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    ok = size > 0 && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize(size_t(size));
        ok = std::fread(out.data(), 1, out.size(), f) == out.size();
    }
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s IMAGE.chd [PASSES]\n", argv[0]);
        return 2;
    }
    int passes = argc == 3 ? std::atoi(argv[2]) : 3;
    if (passes < 1)
        passes = 1;
    memory_image image;
    if (!load_file(argv[1], image.data)) {
        std::fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 1;
    }
    image.file = {nullptr, image_fsize, image_fread, image_fclose, image_fseek};

    double best = 0;
    uint64_t bytes = 0;
    uint32_t hunks = 0;
    for (int i = 0; i < passes; i++) {
        double s = decode_all(image, &bytes, &hunks);
        if (s < 0)
            return 1;
        if (i == 0 || s < best)
            best = s;
    }
    std::printf("%s hunks=%u bytes=%llu seconds=%.3f MB/s=%.1f\n", argv[1], hunks,
                static_cast<unsigned long long>(bytes), best, double(bytes) / best / 1e6);
    return 0;
}
