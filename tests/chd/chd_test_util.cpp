// chd_test_util.cpp — helpers of the CHD reader tests.
#include "chd_test_util.h"

#include "cdrom.h"
#include "host/disc_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Supplies the file callbacks behind memory_file and the fixture helpers used by the CHD tests.
// The constructor installs the callbacks, and each one casts the core_file pointer back to its
// memory_file, which works because file is the first member. A seek sets position and
// seek_pending; the next read consumes both and logs itself, so a test can check the exact access
// pattern afterwards.
memory_file* owner(core_file* f) { return reinterpret_cast<memory_file*>(f); }

uint64_t mem_fsize(core_file* f)
{
    owner(f)->size_calls++;
    return owner(f)->data.size();
}

size_t mem_fread(void* buffer, size_t size, size_t count, core_file* f)
{
    memory_file* m = owner(f);
    if (size != 1 || !m->seek_pending)
        m->faults++;
    m->seek_pending = false;
    uint64_t n = uint64_t(size) * count;
    // Logged before the failure and length checks, so the record shows what was asked for, not
    // what was delivered.
    m->reads.push_back({m->position, n});
    if (m->position == m->fail_at && m->failures_left > 0) {
        m->failures_left--;
        return 0;
    }
    // Tested first because the unsigned subtraction would wrap if the position were past the end.
    // With 100 bytes and a position of 90, a read of 16 delivers 10 and counts once in past_end.
    uint64_t avail = m->position < m->data.size() ? m->data.size() - m->position : 0;
    if (n > avail) {
        m->past_end++;
        n = avail;
    }
    if (n)
        std::memcpy(buffer, m->data.data() + m->position, n);
    m->position += n;
    return size ? size_t(n / size) : 0;
}

int mem_fclose(core_file* f)
{
    owner(f)->close_calls++;
    return 0;
}

int mem_fseek(core_file* f, int64_t offset, int whence)
{
    memory_file* m = owner(f);
    // A second seek without a read between them is also a fault.
    if (whence != SEEK_SET || m->seek_pending)
        m->faults++;
    m->seek_pending = true;
    m->position = uint64_t(offset);
    return 0;
}

}  // namespace

memory_file::memory_file(std::vector<uint8_t> bytes) : data(std::move(bytes))
{
    file.argp = this;
    file.fsize = mem_fsize;
    file.fread = mem_fread;
    file.fclose = mem_fclose;
    file.fseek = mem_fseek;
}

std::vector<uint8_t> read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string fixture_path(const std::string& name)
{
    const char* dir = std::getenv("KALVO_FIXTURES");
    if (!dir || !*dir)
        return "";
    return std::string(dir) + "/" + name;
}

bool expected_cd_image(const std::string& cue_path, std::vector<uint8_t>& out, std::string& error)
{
    host::disc_model model;
    if (!model.load(cue_path, error))
        return false;
    std::vector<std::vector<uint8_t>> files;
    for (const std::string& path : model.files())
        files.push_back(read_whole_file(path));
    out.clear();
    for (const host::model_track& t : model.tracks()) {
        const std::vector<uint8_t>& src = files.at(t.file);
        uint64_t stored_pregap = t.pregap_stored ? uint64_t(t.pregap) : 0;
        // Steps back over a pregap held in the file, so frame 0 is the first pregap frame.
        uint64_t at = t.offset - stored_pregap * t.sector_bytes;
        // Rounds up to a multiple of 4: 5 frames become 8, and 4 stay 4. Frames past t.frames stay
        // zero.
        uint32_t padded = (uint32_t(t.frames) + 3) / 4 * 4;
        for (uint32_t i = 0; i < padded; i++) {
            uint8_t frame[CD_FRAME_BYTES] = {};
            if (i < uint32_t(t.frames)) {
                uint64_t from = at + uint64_t(i) * t.sector_bytes;
                if (from + t.sector_bytes > src.size()) {
                    error = "track " + std::to_string(t.number) + " runs past its file";
                    return false;
                }
                std::memcpy(frame, src.data() + from, t.sector_bytes);
                if (t.kind == host::model_kind::audio)
                    for (size_t b = 0; b < CD_SECTOR_BYTES; b += 2)
                        std::swap(frame[b], frame[b + 1]);
            }
            out.insert(out.end(), frame, frame + CD_FRAME_BYTES);
        }
    }
    return true;
}

chd_error open_memory(memory_file& f, chd_file** chd)
{
    *chd = nullptr;
    return chd_open_core_file(f.core(), CHD_OPEN_READ, nullptr, chd);
}

std::string run_chdman(const std::string& args)
{
    // The arguments pass through the shell, so callers must quote them as needed. Error output is
    // dropped.
    std::string cmd = "chdman " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

