// local_chd.cpp — a CHD file on this machine opened with our own CHD reader, which reads only
// through a core_file: the callbacks over a stdio stream, with 64-bit offsets for images past
// 2 GiB on 32-bit builds.

#include "common/local_chd.h"

namespace tool {

namespace {

FILE* stream_of(core_file* file) { return static_cast<FILE*>(file->argp); }

uint64_t stream_size(core_file* file)
{
    FILE* f = stream_of(file);
    off_t at = ftello(f);
    fseeko(f, 0, SEEK_END);
    off_t size = ftello(f);
    fseeko(f, at, SEEK_SET);
    return size < 0 ? 0 : uint64_t(size);
}

size_t stream_read(void* buffer, size_t size, size_t count, core_file* file)
{
    return std::fread(buffer, size, count, stream_of(file));
}

int stream_close(core_file*) { return 0; }  // the handle's owner closes the stream

int stream_seek(core_file* file, int64_t offset, int whence)
{
    return fseeko(stream_of(file), off_t(offset), whence);
}

}  // namespace

local_chd::~local_chd()
{
    chd_close(chd);
    if (stream)
        std::fclose(stream);
}

chd_error open_local_chd(const std::string& path, local_chd& image)
{
    image.stream = std::fopen(path.c_str(), "rb");
    if (!image.stream)
        return CHDERR_FILE_NOT_FOUND;
    image.file = {image.stream, stream_size, stream_read, stream_close, stream_seek};
    chd_error e = chd_open_core_file(&image.file, CHD_OPEN_READ, nullptr, &image.chd);
    if (e != CHDERR_NONE)
        image.chd = nullptr;
    return e;
}

}  // namespace tool
