// remote_file_fuzz — libFuzzer target: reads of the remote image file against a host that answers
// each transfer with a fuzzed sequence of chunks (offsets, lengths, gaps, duplicates, damaged
// frames), then with the whole range in one-byte chunks in order, which completes any transfer.
//
// Checks that every read returns its full count, that the destination holds exactly the source
// bytes, that nothing around the destination is written, and that the position advances by the
// bytes read. The chunk cache is on, so repeated ranges are also served from memory.
//
// Input: file size (LE16, plus 1), then reads: element size selector, offset (LE16), count
// (LE16), chunk count, and per chunk: kind, offset delta (LE16), length (LE16).

#include "fake_line.h"
#include "remote/chunk_cache.h"
#include "remote/remote_file.h"
#include "state_lock.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr size_t READ_MAX = 4096;   // keeps the one-byte completion cheap
constexpr size_t GUARD_BYTES = 64;
constexpr uint8_t GUARD = 0xC5;
constexpr size_t CHUNKS_MAX = 64;

struct chunk_step {
    uint8_t kind;
    uint16_t delta;
    uint16_t length;
};

struct input_reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t le16()
    {
        uint16_t low = byte();
        return uint16_t(low | byte() << 8);
    }
};

std::vector<uint8_t> source;
std::mutex script_guard;
std::vector<chunk_step> script;  // played on the first request of the current read
bool script_pending = false;

uint8_t source_byte(uint64_t i) { return uint8_t(i * 131 + (i >> 8) * 7 + 0x5B); }

void deliver(uint32_t offset, uint32_t length)
{
    std::vector<uint8_t> payload(4 + length);
    store_le32(payload.data(), offset);
    for (uint32_t i = 0; i < length; ++i)
        payload[4 + i] = offset + i < source.size() ? source[offset + i] : 0;
    accept_file_data(server_remote, payload.data(), payload.size());
}

// The fuzzed chunks, then one-byte chunks over the whole range: each lands at the expected
// offset in turn, whatever the fuzzed ones left.
void play(const file_range& range, const std::vector<chunk_step>& steps)
{
    uint32_t previous_offset = range.offset;
    uint32_t previous_length = 0;
    for (const chunk_step& step : steps) {
        switch (step.kind % 6) {
        case 0:  // at a delta into the range
            previous_offset = range.offset + step.delta % (range.length + 1);
            previous_length = step.length % (FILE_DATA_MAX + 1);
            break;
        case 1:  // right after the previous one
            previous_offset += previous_length;
            previous_length = step.length % (FILE_DATA_MAX + 1);
            break;
        case 2:  // the previous one again
            break;
        case 3:  // anywhere in the file, any length up to the frame limit
            previous_offset = uint32_t(step.delta) << (step.kind >> 4);
            previous_length = step.length % (FILE_DATA_MAX + 1);
            break;
        case 4: {  // a damaged frame: the receiver asks for the rest again
            state_guard hold(state_lock);
            request_resend(server_remote);
            continue;
        }
        case 5:  // a chunk too short to carry an offset
            accept_file_data(server_remote, reinterpret_cast<const uint8_t*>(&step), step.kind % 4);
            continue;
        }
        deliver(previous_offset, previous_length);
    }
    for (uint32_t i = 0; i < range.length; ++i)
        deliver(range.offset + i, 1);
}

void on_unit(const peer_unit& unit)
{
    file_range range;
    if (unit.kind != UNIT_FRAME || unit.type != MSG_FILE_REQUEST || !decode_file_request(unit.payload, range))
        std::abort();  // the remote file sends nothing else
    std::vector<chunk_step> steps;
    {
        std::lock_guard<std::mutex> hold(script_guard);
        if (!script_pending)
            return;  // a re-request: the first answer completes the range anyway
        script_pending = false;
        steps.swap(script);
    }
    play(range, steps);
}

void check_read(input_reader& in)
{
    static const size_t element_sizes[] = {1, 1, 1, 2, 3, 2448};
    size_t element = element_sizes[in.byte() % 6];
    uint64_t offset = in.le16();
    if (in.byte() & 1)
        offset += source.size() - 1;  // at and past the end
    size_t count = in.le16() % (READ_MAX / element + 1);
    size_t steps = in.byte() % (CHUNKS_MAX + 1);
    {
        std::lock_guard<std::mutex> hold(script_guard);
        script.clear();
        for (size_t i = 0; i < steps && in.more(); ++i)
            script.push_back({in.byte(), in.le16(), in.le16()});
        script_pending = true;
    }

    std::vector<uint8_t> buffer(GUARD_BYTES + element * count + GUARD_BYTES, GUARD);
    uint8_t* dest = buffer.data() + GUARD_BYTES;
    remote_file.fseek(&remote_file, int64_t(offset), SEEK_SET);
    size_t got = remote_file.fread(dest, element, count, &remote_file);
    fake_line_sync();

    uint64_t left = offset < source.size() ? source.size() - offset : 0;
    uint64_t bytes = std::min<uint64_t>(left, uint64_t(element) * count);
    if (got != bytes / element)
        std::abort();
    if (server_remote.position != offset + bytes)
        std::abort();
    for (uint64_t i = 0; i < bytes; ++i)
        if (dest[i] != source[offset + i])
            std::abort();
    for (size_t i = 0; i < buffer.size(); ++i) {
        bool inside = i >= GUARD_BYTES && i < GUARD_BYTES + bytes;
        if (!inside && buffer[i] != GUARD)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fake_line_start(on_unit);
    input_reader in{data, size};
    source.resize(size_t(in.le16()) + 1);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = source_byte(i);
    // Every input starts from an empty cache: a cache kept from another input of the same size
    // would hold that input's bytes.
    chunk_cache_set_budget(server_chunk_cache, 1u << 20);
    chunk_cache_reset(server_chunk_cache);
    server_remote.size = source.size();
    for (int reads = 0; in.more() && reads < 16; ++reads)
        check_read(in);
    return 0;
}
