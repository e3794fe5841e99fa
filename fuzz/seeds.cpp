// kalvo-fuzz-seeds TARGET DIR — writes small seed inputs for the fuzz targets whose inputs are not
// CHD files: command_path and frame_parser (inbound byte streams), remote_file (chunk scripts),
// text_parsers (metadata and kernel texts), host_codec (the server's output). Each seed is a file
// named after what it holds.

#include "host/peer.h"

#include <cstdio>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The two vectors must be distinct, since insert may not take its range from the vector it grows.
void append(bytes& to, const bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The directory must already exist, as fopen does not create it; a seed of the same name is
// overwritten.
bool write_seed(const std::string& dir, const std::string& name, const bytes& content)
{
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first in the condition so the file is closed even after a short write, and its
    // result catches buffered data that fails to reach the disk.
    return std::fclose(f) == 0 && ok;
}

bytes stats_frame() { return encode_frame(MSG_STATS, nullptr, 0); }

std::vector<std::pair<std::string, bytes>> stream_seeds()
{
    std::vector<std::pair<std::string, bytes>> seeds;
    bytes session = encode_open(1u << 20);
    // Runs of neighbours broken by a short gap (2 to 5) and a long one (6 to 100); the request for
    // 3 after the flush then goes backwards.
    for (int32_t s : {0, 1, 2, 5, 6, 100, 101})
        append(session, encode_read_sector(s, true));
    append(session, encode_flush(7));
    append(session, encode_read_sector(3, true));
    append(session, stats_frame());
    seeds.push_back({"session", session});

    bytes gaps;
    // The steps skip one, three, four and no sectors, then jump to the largest int, whose
    // successor wraps to the smallest. That one is written as a subtraction because 2147483648
    // does not fit an int and would break the list's single type.
    for (int32_t s : {10, 12, 16, 21, 22, 2147483647, -2147483647 - 1, -1, 0})
        append(gaps, encode_read_sector(s, true));
    seeds.push_back({"gap-fill-edges", gaps});

    bytes many;
    for (int i = 0; i < 40; ++i)
        append(many, encode_read_sector(i * 3, i % 2 == 0));
    seeds.push_back({"queue-full", many});

    bytes flushes;
    for (int i = 0; i < 6; ++i) {
        append(flushes, encode_read_sector(i, false));
        append(flushes, encode_flush(uint8_t(i)));
    }
    // Built with encode_frame because encode_flush always takes a tag, and this flush has to
    // arrive with an empty payload.
    append(flushes, encode_frame(MSG_FLUSH, nullptr, 0));
    seeds.push_back({"flush-flood", flushes});

    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    bytes damaged = encode_open(64);
    bytes chunk = encode_file_data(0, data, sizeof data);
    // Flipped after encoding, so the checksum still describes the old byte. Index 7 lies past
    // three header bytes and the four-byte offset, so data byte 1 becomes 0x41.
    chunk[7] ^= 0x40;  // a payload byte: the checksum no longer matches
    append(damaged, chunk);
    // Starts at offset 8, right behind the damaged chunk, so bytes 0 to 7 are missing when it
    // arrives.
    append(damaged, encode_file_data(8, data, sizeof data));
    damaged.insert(damaged.end(), {0x5A, 0x5A, 0x00, 0xFF, 0xFF, 0x13});  // garbage, a long length
    append(damaged, encode_read_sector(4, true));
    seeds.push_back({"damaged-and-garbage", damaged});

    bytes quit = encode_read_sector(9, false);
    // A request follows the quit on purpose, so the stream does not end with it.
    append(quit, encode_frame(MSG_QUIT, nullptr, 0));
    append(quit, encode_read_sector(10, false));
    seeds.push_back({"quit", quit});
    return seeds;
}

// remote_file_fuzz's input: file size - 1 (LE16), then per read: element size selector, offset
// (LE16), past-end flag, count (LE16), chunk count, chunks (kind, delta LE16, length LE16).
struct script {
    bytes out;
    explicit script(uint16_t size_minus_one) { put16(size_minus_one); }
    // Low byte first, as the target's le16 reads it: 9999 (0x270F) becomes 0F 27.
    void put16(uint16_t v)
    {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    // The order of fields must match check_read in the target. The element argument is an index
    // into its size table, not a size: 3 selects 2 bytes, 4 selects 3 and 5 selects 2448.
    void read(uint8_t element, uint16_t offset, bool past_end, uint16_t count,
              const std::vector<std::array<uint16_t, 3>>& chunks)
    {
        out.push_back(element);
        put16(offset);
        out.push_back(past_end ? 1 : 0);
        put16(count);
        // The target takes this byte modulo 65, so a list of up to 64 chunks is played as written.
        out.push_back(uint8_t(chunks.size()));
        for (const auto& c : chunks) {
            out.push_back(uint8_t(c[0]));
            put16(c[1]);
            put16(c[2]);
        }
    }
};

std::vector<std::pair<std::string, bytes>> remote_seeds()
{
    std::vector<std::pair<std::string, bytes>> seeds;
    script in_order(9999);
    // Kind 1 continues where the previous chunk ended, and 1021 + 1021 + 958 makes up the 3000
    // bytes.
    in_order.read(0, 0, false, 3000, {{0, 0, 1021}, {1, 0, 1021}, {1, 0, 958}});
    in_order.read(0, 500, false, 100, {{0, 0, 100}});
    in_order.read(0, 500, false, 100, {});  // from the cache
    seeds.push_back({"in-order", in_order.out});

    script lost(4095);
    // The second chunk covers 2042 to 2499 and leaves a hole from 1021 to 2041. Kind 4 does not
    // move the previous position, so the last chunk starts at 2500, and the hole is left to the
    // target's closing one-byte chunks.
    lost.read(0, 100, false, 2500, {{0, 0, 1021}, {0, 2042, 458}, {4, 0, 0}, {1, 0, 1021}});
    seeds.push_back({"lost-chunk", lost.out});

    script duplicates(8191);
    // 1800 elements of 2 bytes. Kind 2 repeats the chunk before it, and kind 3 takes an absolute
    // file offset, so the last five bytes, 3999 to 4003, straddle the start of the read.
    duplicates.read(3, 4000, false, 1800, {{0, 0, 1000}, {2, 0, 0}, {1, 0, 800}, {2, 0, 0}, {3, 3999, 5}});
    seeds.push_back({"duplicates", duplicates.out});

    script edges(2047);
    // The 2048-byte file is shorter than one 2448-byte element, so the read must return 0 elements
    // yet still copy 2048 bytes and advance by them.
    edges.read(5, 0, false, 1, {{0, 0, 1021}});
    // The flag adds the file size minus one: 10 + 2047 = 2057 is past the end, so nothing is read.
    edges.read(0, 10, true, 20, {{0, 0, 20}});
    edges.read(4, 0, false, 400, {{5, 0, 0}, {0, 0, 1021}, {0, 1021, 1021}});
    seeds.push_back({"element-sizes-and-end", edges.out});
    return seeds;
}

bytes text_seed(uint8_t parser, const std::string& text)
{
    // Braces make a vector holding this one byte; parentheses would make the number its length.
    bytes out{parser};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<std::pair<std::string, bytes>> text_seeds()
{
    // The target cuts the proc-stat text in the middle to get two samples. Both halves are 55
    // characters long, so the cut falls exactly before the second cpu line; an edit must keep them
    // equal.
    return {
        {"chtr", text_seed(0, "TRACK:1 TYPE:MODE1 SUBTYPE:NONE FRAMES:4500")},
        {"cht2", text_seed(1, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:13800 PREGAP:150 PGTYPE:VAUDIO "
                              "PGSUB:RW POSTGAP:0")},
        {"cht2-long-token",
         text_seed(1, "TRACK:3 TYPE:MODE2_RAW_WITH_A_TYPE_NAME_FAR_TOO_LONG SUBTYPE:RW_RAW FRAMES:-5 "
                      "PREGAP:2147483647 PGTYPE:MODE1 PGSUB:NONE POSTGAP:99999999999")},
        {"cht2-missing", text_seed(1, "TRACK:4 TYPE:MODE1_RAW FRAMES:10")},
        {"meminfo", text_seed(2, "MemTotal:        3884096 kB\nMemFree:          262144 kB\n"
                                 "MemAvailable:     921600 kB\nBuffers:           10000 kB\n")},
        {"meminfo-none", text_seed(2, "MemTotal: 1 kB\nMemAvailable:\n")},
        {"proc-stat", text_seed(3, "cpu  100 0 50 800 20 0 5 0 0 0\ncpu0 50 0 25 400 10 0 2\n"
                                   "cpu  110 0 55 810 21 0 6 0 0 0\ncpu0 55 0 27 405 10 0 3\n")},
        {"serial-driver",
         text_seed(4, "serinfo:1.0 driver revision:\n0: uart:16550 port:00000000 irq:29 tx:10 "
                      "rx:5000 oe:3 RTS|CTS|DTR\n1: uart:unknown port:00000000 irq:0 rx:0 oe:7\n")},
    };
}

// The server's output for the C codec's parser, after a byte that picks the read size.
std::vector<std::pair<std::string, bytes>> output_seeds()
{
    const std::string banner = "\r\nKALVO15 3F\r\n";
    bytes session(banner.begin(), banner.end());
    // A letter, a length (LE16) and that many payload bytes, with no checksum after them: 8 is
    // announced here and 8 bytes follow. Keep the two in step, or the parser misreads everything
    // behind.
    append(session, {'R', 8, 0, 0, 0, 0, 0, 0x7C, 0, 0, 0});
    append(session, {'T', 10, 0, 1, 1, 0, 0, 0, 0, 0xE8, 0x03, 0, 0});
    session.push_back(SECTOR_STATUS_DATA);
    // A sector reply has no length field, so the data must be exactly this long for the next
    // letter to be found.
    session.resize(session.size() + RAW_SECTOR_BYTES, 0x5A);
    append(session, {'x', 1, 0, 7, 'E', 1, 0, 12});
    // The length must fit one byte here; inside braces a larger constant does not compile.
    append(session, {'p', STATS_REPLY_BYTES, 0});
    session.resize(session.size() + STATS_REPLY_BYTES, 0xFF);
    std::vector<std::pair<std::string, bytes>> seeds;
    for (uint8_t split : {0, 2, 5, 7}) {
        bytes seed{split};
        append(seed, session);
        seeds.push_back({"session-split-" + std::to_string(split), seed});
    }
    seeds.push_back({"largest-frame-then-garbage", [] {
                         // The selector byte, then a header announcing 0x0400 = 1024 bytes, which
                         // has to equal MAX_SEND_PAYLOAD for the fill to end the frame. The second
                         // header announces 1025, one more.
                         bytes b{3, 'p', 0x00, 0x04};
                         b.resize(4 + MAX_SEND_PAYLOAD, 0x11);
                         append(b, {'p', 0x01, 0x04, 0x00});
                         return b;
                     }()});
    return seeds;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s command_path|frame_parser|remote_file|text_parsers|host_codec DIR\n", argv[0]);
        return 2;
    }
    std::string target = argv[1];
    std::vector<std::pair<std::string, bytes>> seeds;
    if (target == "command_path" || target == "frame_parser")
        seeds = stream_seeds();
    else if (target == "remote_file")
        seeds = remote_seeds();
    else if (target == "text_parsers")
        seeds = text_seeds();
    else if (target == "host_codec")
        seeds = output_seeds();
    else {
        std::fprintf(stderr, "kalvo-fuzz-seeds: no seeds for %s\n", argv[1]);
        return 2;
    }
    for (const auto& [name, content] : seeds)
        if (!write_seed(argv[2], name, content)) {
            // Reports errno from the failed write and stops; seeds written before it stay in the
            // directory.
            std::perror(argv[2]);
            return 1;
        }
    return 0;
}
