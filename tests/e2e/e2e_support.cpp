// e2e_support.cpp — the shared set-up of the end-to-end tests.

#include "e2e_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

constexpr int BANNER_TIMEOUT_MS = 10000;

// An unset variable and an empty one look the same to callers; the null check is needed because a
// std::string must not be built from a null pointer.
std::string env_or_empty(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string fixture_path(const std::string& name)
{
    // Absolute paths pass through unchanged, so a path from temporary_copy can go to
    // start_served_disc just like a fixture name.
    if (!name.empty() && name[0] == '/')
        return name;
    return env_or_empty("KALVO_FIXTURES") + "/" + name;
}

served_disc::~served_disc() { spawn_cleanup(server); }

std::string start_served_disc(served_disc& disc, spawn_transport transport, const std::string& image,
                              const std::vector<spawn_bind>& binds)
{
    spawn_options options;
    options.server_path = env_or_empty("KALVO_SERVER");
    // Checked before anything is spawned. The reason lacks the "skip:" prefix, so a missing
    // setting fails the test instead of skipping it.
    if (options.server_path.empty() || env_or_empty("KALVO_FIXTURES").empty())
        return "KALVO_SERVER and KALVO_FIXTURES must be set";
    options.transport = transport;
    options.binds = binds;
    spawn_result spawned = spawn_server(options);
    // Only a failed spawn gets the "skip:" prefix; START_OR_SKIP and open_patched_disc look for
    // exactly this text at the start of the reason.
    if (!spawned.ok)
        return "skip: no sandbox for the server: " + spawned.error;
    // Handed over right after the spawn, so that on each later return the destructor of disc
    // cleans up the server.
    disc.server = spawned.server;
    if (!peer_attach(disc.peer, disc.server.read_fd, disc.server.write_fd))
        return "cannot attach to the server";
    std::string error;
    if (!peer_load_image(disc.peer, fixture_path(image), &error))
        return "cannot load " + image + ": " + error;
    banner_result banner = peer_wait_banner(disc.peer, BANNER_TIMEOUT_MS);
    if (banner.status != PEER_OK)
        return std::string("no banner: ") + peer_status_name(banner.status);
    return "";
}

// A failed assertion or a skip in here returns from this method only, not from the test body;
// OPEN_DISC_OR_SKIP checks for both afterwards and leaves the test.
void DiscTest::open_disc(spawn_transport transport, const std::string& image, peer_faults faults)
{
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", model));
    START_OR_SKIP(disc, transport, image);
    disc.peer.faults = faults;
    opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
    ASSERT_TRUE(opened.opened) << "open error " << int(opened.error_code);
    expect_track_list(opened.tracks, model);
}

void DiscTest::open_patched_disc(metadata_edit edit)
{
    ASSERT_NO_FATAL_FAILURE(load_model("disc.cue", model));
    const std::string image = patched_chd_copy("chd/disc-default.chd", edit);
    ASSERT_FALSE(image.empty());
    // Called directly rather than through START_OR_SKIP, whose early return would leave the
    // temporary image behind.
    const std::string why = start_served_disc(disc, SPAWN_PIPES, image);
    if (why.empty())
        opened = peer_open(disc.peer, OPEN_TIMEOUT_MS);
    // The copy is removed before the first check that can return, so it goes away whether the
    // start and the open worked or not.
    std::remove(image.c_str());
    if (why.rfind("skip:", 0) == 0)
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
    ASSERT_TRUE(opened.opened) << "open error " << int(opened.error_code);
    // Only the number of tracks is compared, since edit may have changed their types or lengths on
    // purpose.
    ASSERT_EQ(opened.tracks.size(), model.tracks().size());
}

void load_model(const std::string& cue, host::disc_model& model)
{
    std::string error;
    ASSERT_TRUE(model.load(fixture_path(cue), error)) << error;
}

std::vector<int32_t> whole_disc_sectors(const host::disc_model& model)
{
    std::vector<int32_t> sectors;
    // With a disc end of 1000 this gives -3 to 1009, which is 1013 sectors.
    for (int32_t s = -3; s < model.disc_end() + 10; ++s)
        sectors.push_back(s);
    return sectors;
}

std::vector<int32_t> sector_run(int32_t first, int32_t count)
{
    std::vector<int32_t> sectors;
    for (int32_t s = first; s < first + count; ++s)
        sectors.push_back(s);
    return sectors;
}

// Goes only as far as the shorter of the two lists, so missing replies are not counted; a caller
// has to check for a complete read itself, as expect_sectors_match does through the peer status.
// An expected reply is the status byte followed by RAW_SECTOR_BYTES of data, hence the offset of
// 1.
size_t count_mismatches(const host::disc_model& model, const std::vector<int32_t>& sectors,
                        const std::vector<sector_reply>& replies)
{
    size_t mismatches = 0;
    uint8_t expected[SECTOR_REPLY_BYTES];
    for (size_t i = 0; i < sectors.size() && i < replies.size(); ++i) {
        std::string error;
        if (!model.expected_reply(sectors[i], expected, error)) {
            ADD_FAILURE() << "model: " << error;
            // A model failure ends the comparison but counts as a mismatch, so the result cannot
            // be 0.
            return ++mismatches;
        }
        const sector_reply& got = replies[i];
        if (got.status_byte == expected[0] &&
            std::memcmp(got.data.data(), expected + 1, RAW_SECTOR_BYTES) == 0)
            continue;
        // Every mismatch is counted, but only the first five are reported, to keep the output of a
        // wholly wrong disc short.
        if (++mismatches <= 5) {
            size_t at = 0;
            // If only the status differs, the loop runs to the end and the message gives
            // RAW_SECTOR_BYTES as the first differing byte.
            while (at < RAW_SECTOR_BYTES && got.data[at] == expected[1 + at])
                ++at;
            ADD_FAILURE() << "sector " << sectors[i] << " (track index " << model.track_of(sectors[i])
                          << "): status " << int(got.status_byte) << " expected "
                          << int(expected[0]) << ", first differing byte " << at;
        }
    }
    return mismatches;
}

void expect_not_served_data(const std::vector<int32_t>& sectors, const std::vector<sector_reply>& replies)
{
    // Fatal, because the loop indexes replies by the position in sectors.
    ASSERT_EQ(replies.size(), sectors.size());
    for (size_t i = 0; i < sectors.size(); ++i) {
        std::vector<uint8_t> expected(RAW_SECTOR_BYTES, 0);
        host::model_sector_header(sectors[i], expected.data());
        EXPECT_EQ(replies[i].status_byte, SECTOR_STATUS_DATA) << "sector " << sectors[i];
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), replies[i].data.begin()))
            << "sector " << sectors[i];
    }
}

void expect_sectors_match(served_disc& disc, const host::disc_model& model,
                          const std::vector<int32_t>& sectors, size_t window)
{
    std::vector<sector_reply> replies;
    peer_status status =
        peer_read_sectors(disc.peer, sectors, window, false, REPLY_TIMEOUT_MS, replies);
    ASSERT_EQ(status, PEER_OK) << peer_status_name(status) << " after " << replies.size()
                               << " of " << sectors.size() << " sectors";
    EXPECT_EQ(count_mismatches(model, sectors, replies), 0u);
}

void expect_track_list(const std::vector<track_info>& got, const host::disc_model& model)
{
    std::vector<track_info> expected = model.track_list();
    // Fatal, because the loop indexes both lists with the same k.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].data, expected[k].data) << "track " << k + 1;
        EXPECT_EQ(got[k].start, expected[k].start) << "track " << k + 1;
        EXPECT_EQ(got[k].end, expected[k].end) << "track " << k + 1;
    }
}

// A file that cannot be opened gives an empty vector and no test failure, so callers check the
// size or compare contents.
std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string patched_chd_copy(const std::string& source, metadata_edit edit)
{
    std::vector<uint8_t> bytes = file_bytes(fixture_path(source));
    // The size test comes first, so the signature and the version at offset 12 are read only from
    // a full 124-byte header.
    if (bytes.size() < 124 || std::memcmp(bytes.data(), "MComprHD", 8) != 0 ||
        be_at(bytes, 12, 4) != 5) {
        ADD_FAILURE() << source << " is not a v5 CHD";
        return "";
    }
    // Metadata entries: tag, flags, 24-bit length, next offset, then the data.
    int index = 0;
    // The header holds the first entry's offset at byte 48, and each entry holds the next one's at
    // its byte 8; 0 ends the chain. A continue in the body still moves on to the next entry.
    for (uint64_t at = be_at(bytes, 48, 8); at != 0; at = be_at(bytes, size_t(at) + 8, 8)) {
        if (at + 16 > bytes.size()) {
            ADD_FAILURE() << "metadata chain leaves the file at " << at;
            return "";
        }
        const uint32_t tag = uint32_t(be_at(bytes, size_t(at), 4));
        const size_t length = size_t(be_at(bytes, size_t(at) + 5, 3));
        // Entries skipped here do not advance index, so edit sees 0, 1, 2 for the track entries
        // even with other tags between them.
        if (tag != CDROM_TRACK_METADATA2_TAG || at + 16 + length > bytes.size())
            continue;
        char* text = reinterpret_cast<char*>(bytes.data() + at + 16);
        // The text may fill its data without a terminating zero, so the search for its end is
        // bounded by length.
        metadata_entry entry{tag, std::string(text, strnlen(text, length))};
        edit(entry, index++);
        // At least one zero byte must remain after the text: an entry of length 90 takes at most
        // 89 characters.
        if (entry.text.size() >= length) {
            ADD_FAILURE() << "edited metadata text does not fit";
            return "";
        }
        put_be(bytes, size_t(at), entry.tag, 4);
        // The length and next-offset fields stay as they were, so the chain keeps its shape;
        // clearing the data first stops the tail of a longer old text from showing behind a
        // shorter new one.
        std::memset(text, 0, length);
        std::memcpy(text, entry.text.data(), entry.text.size());
    }
    return temporary_copy(bytes);
}

std::string temporary_copy(const std::vector<uint8_t>& bytes)
{
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/kalvo-e2e-XXXXXX";
    int fd = mkstemp(path);
    // A short write counts as a failure too. On success the file stays on disk, and removing it is
    // up to the caller.
    bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    if (fd >= 0)
        close(fd);
    if (!written) {
        ADD_FAILURE() << "cannot write a temporary copy";
        return "";
    }
    return path;
}

namespace {

// The image file as a core_file, for the library's own figures.
struct image_file {
    core_file file;  // first, so the callbacks find the record
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
};

image_file& image_of(core_file* file) { return *reinterpret_cast<image_file*>(file); }

// Global because the hook is installed without a context pointer; calls of library_open_bytes must
// therefore not overlap.
uint64_t opened_bytes = 0;

bool note_open_bytes(void*, const chd_header*, uint64_t bytes)
{
    opened_bytes = bytes;
    return false;  // the figure is all we want: nothing is allocated
}

}  // namespace

// Opens the image from memory with a hook that notes the size it is told and then refuses. The
// result of the open is ignored, as only the noted figure matters.
uint64_t library_open_bytes(const std::string& path)
{
    image_file image{};
    image.bytes = file_bytes(path);
    image.file = {nullptr, [](core_file* f) { return uint64_t(image_of(f).bytes.size()); },
                  [](void* buffer, size_t size, size_t count, core_file* f) -> size_t {
                      image_file& i = image_of(f);
                      uint64_t n = std::min<uint64_t>(uint64_t(size) * count, i.bytes.size() - i.position);
                      std::memcpy(buffer, i.bytes.data() + i.position, n);
                      i.position += n;
                      // Counts whole items as fread does: with size 4, count 10 and 22 bytes left,
                      // 22 bytes are copied and 5 is returned. A size of 0 would divide by zero.
                      return size ? n / size : 0;
                  },
                  [](core_file*) { return 0; },
                  [](core_file* f, int64_t offset, int) {
                      image_of(f).position = uint64_t(offset);
                      return 0;
                  }};
    // Cleared first, so an open that fails before it reaches the hook gives 0 and not the figure
    // of an earlier call.
    opened_bytes = 0;
    chd_set_memory_check(note_open_bytes);
    chd_file* chd = nullptr;
    chd_open_core_file(&image.file, CHD_OPEN_READ, nullptr, &chd);
    // The hook refuses every open that reaches it, so it must be taken out again before other code
    // in this process uses the library.
    chd_set_memory_check(nullptr);
    return opened_bytes;
}

std::set<uint32_t> metadata_read_offsets(const std::string& path)
{
    std::set<uint32_t> offsets;
    for (uint64_t at : metadata_chain(file_bytes(path))) {
        // An entry at offset 5000 gives 5000 for its header and 5016 for its data.
        offsets.insert(uint32_t(at));
        offsets.insert(uint32_t(at + 16));
    }
    return offsets;
}
