// The remote file reader against a fake host in a thread of the test process.
//
// The server side writes its MSG_FILE_REQUEST frames to descriptor 1, which
// the test points at a pipe; the fake host reads them there and answers by
// handing MSG_FILE_DATA payloads to accept_file_data (the receiver's part),
// or, in the receiver test, by writing whole inbound frames into a pipe on
// descriptor 0 that run_receiver reads. Checks run after descriptor 1 is put
// back, so test output never lands in the pipe. Time is the fake clock's
// (fake_clock.h): it moves only while the fake hosts are idle, or when a host
// that takes its time says so, so every wait is exact and a silent period
// costs no real time.
#include "disc/command_queue.h"
#include "disc/disc_state.h"
#include "remote/prefetch_pacing.h"
#include "link/link.h"
#include "platform/platform.h"
#include "remote/chunk_cache.h"
#include "remote/image_identity.h"
#include "remote/remote_file.h"
#include "state_lock.h"
#include "fake_clock.h"
#include "stdout_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int RESEND_INTERVAL_TEST_MS = 30;  // the resend throttle

struct file_request {
    uint32_t offset;
    uint32_t length;
    bool operator==(const file_request&) const = default;
};

std::ostream& operator<<(std::ostream& out, const file_request& r)
{
    return out << "R(" << r.offset << ", " << r.length << ")";
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

bytes make_image(size_t size)
{
    bytes image(size);
    std::mt19937 random(12345);
    for (uint8_t& b : image)
        b = uint8_t(random());
    return image;
}

bytes file_data_payload(uint32_t offset, const uint8_t* data, size_t length)
{
    bytes payload(4 + length);
    payload[0] = uint8_t(offset);
    payload[1] = uint8_t(offset >> 8);
    payload[2] = uint8_t(offset >> 16);
    payload[3] = uint8_t(offset >> 24);
    if (length > 0)
        std::copy(data, data + length, payload.begin() + 4);
    return payload;
}

// The host end of the outbound direction: captures descriptor 1 and calls the
// answer function for every MSG_FILE_REQUEST, on its own thread.
class fake_host {
public:
    using answer_fn = std::function<void(const file_request&, int request_number)>;

    explicit fake_host(answer_fn answer) : answer_(std::move(answer)), pipe_([this](int fd) { run(fd); })
    {
        std::lock_guard<std::mutex> hold(live_guard);
        live = this;
    }
    ~fake_host() { finish(); }

    // Puts descriptor 1 back and returns every request the server sent.
    std::vector<file_request> finish()
    {
        pipe_.finish();
        std::lock_guard<std::mutex> hold(live_guard);
        if (live == this)
            live = nullptr;
        return requests_;
    }

    bool saw_other_frames() const { return other_frames_; }

    // No request waits in the pipe and none is being answered: only a
    // deadline can move things on. The pipe is looked at first: a host takes
    // a request out of it only once it is answering.
    static bool live_host_quiet()
    {
        std::lock_guard<std::mutex> hold(live_guard);
        if (!live)
            return false;
        int waiting = 0;
        ioctl(live->pipe_.read_end(), FIONREAD, &waiting);
        return waiting == 0 && !live->answering_.load();
    }

private:
    void run(int from_server)
    {
        for (;;) {
            pollfd ready{from_server, POLLIN, 0};
            if (poll(&ready, 1, -1) < 0)
                return;
            answering_ = true;
            bool more = answer_one(from_server);
            answering_ = false;
            if (!more)
                return;
        }
    }

    bool answer_one(int from_server)
    {
        uint8_t header[3];
        if (!read_exactly(from_server, header, 3))
            return false;
        size_t length = header[1] | header[2] << 8;
        bytes payload(length);
        if (!read_exactly(from_server, payload.data(), length))
            return false;
        if (header[0] != MSG_FILE_REQUEST || length != 8) {
            other_frames_ = true;
            return true;
        }
        file_request request{le32(payload.data()), le32(payload.data() + 4)};
        requests_.push_back(request);
        answer_(request, int(requests_.size()));
        return true;
    }

    static inline std::mutex live_guard;
    static inline fake_host* live = nullptr;  // the host whose pipe descriptor 1 is
    answer_fn answer_;
    std::vector<file_request> requests_;
    bool other_frames_ = false;
    std::atomic<bool> answering_{false};
    stdout_pipe pipe_;  // last: its reader thread uses the members above
};

class RemoteFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = make_image(50000);
        own_remote.chunks = &own_cache;
        use_remote(own_remote);
        // Lets the resend throttle of an earlier test run out, and puts the
        // last answer a silent period back: each test starts on a line
        // whose host is not known to answer quickly.
        fake_clock::advance(milliseconds(300));
    }
    void TearDown() override { chunk_cache_reset(cache()); }

    // The remote file the reads go to, on an image file of image's size.
    void use_remote(remote_file_state& r)
    {
        remote = &r;
        file = remote_file_of(r);
        chunk_cache_set_budget(cache(), 1u << 22);
        chunk_cache_reset(cache());
        cache().hits = 0;
        cache().misses = 0;
        r.size = image.size();
        r.position = 0;
    }
    chunk_cache_state& cache() { return *remote->chunks; }

    // Answers a range in chunks of `chunk` data bytes, leaving out the chunks
    // whose index is in `skip`.
    void serve(const file_request& r, size_t chunk = FILE_DATA_MAX, std::vector<size_t> skip = {})
    {
        size_t index = 0;
        for (uint32_t at = r.offset; at < r.offset + r.length; at += uint32_t(chunk), ++index) {
            size_t n = std::min<size_t>(chunk, r.offset + r.length - at);
            if (std::find(skip.begin(), skip.end(), index) != skip.end())
                continue;
            bytes payload = file_data_payload(at, image.data() + at, n);
            accept_file_data(*remote, payload.data(), payload.size());
        }
    }

    size_t fread_at(uint64_t position, void* buffer, size_t size, size_t count)
    {
        remote->position = position;
        return file.fread(buffer, size, count, &file);
    }

    struct timed_read {
        size_t got;
        mono_clock::duration waited;
    };
    timed_read fread_timed(uint64_t position, bytes& buffer)
    {
        auto start = mono_clock::now();
        size_t got = fread_at(position, buffer.data(), 1, buffer.size());
        return {got, mono_clock::now() - start};
    }

    bool matches_image(const bytes& got, uint32_t offset)
    {
        return std::equal(got.begin(), got.end(), image.begin() + offset);
    }

    // Reads 500 bytes at 4000 while the host holds its answer back until
    // ready() holds; the read must complete exactly.
    void read_answered_when(const std::function<bool()>& ready)
    {
        fake_host host([&](const file_request& r, int) {
            while (!ready())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            serve(r);
        });
        bytes buffer(500);
        size_t got = fread_at(4000, buffer.data(), 1, buffer.size());
        host.finish();
        EXPECT_EQ(got, buffer.size());
        EXPECT_TRUE(matches_image(buffer, 4000));
    }

    struct lossy_read {
        std::vector<file_request> requests;
        std::vector<mono_clock::time_point> sent;  // when the host read each request
        mono_clock::time_point start;               // of the read, before its first request
    };
    // Reads chunks whole chunks at offset; answer i leaves out the chunks in
    // skips[i], later answers are whole. The read must complete exactly.
    lossy_read read_losing(uint32_t offset, size_t chunks, std::vector<std::vector<size_t>> skips)
    {
        lossy_read r;
        fake_host host([&](const file_request& request, int number) {
            r.sent.push_back(mono_clock::now());
            serve(request, FILE_DATA_MAX, size_t(number) <= skips.size() ? skips[size_t(number) - 1] : std::vector<size_t>{});
        });
        bytes buffer(chunks * FILE_DATA_MAX);
        r.start = mono_clock::now();
        size_t got = fread_at(offset, buffer.data(), 1, buffer.size());
        r.requests = host.finish();
        EXPECT_EQ(got, buffer.size());
        EXPECT_TRUE(matches_image(buffer, offset));
        return r;
    }

    // A read of frames whole chunks at 1000 in pieces, as a prefetch: while
    // the host takes the first request, the worker asks for the next piece of
    // piece_frames. Answer i leaves out the chunks in skips[i]; *in_flight
    // gets the ranges in flight just after that piece was asked for.
    lossy_read read_in_pieces(size_t frames, size_t piece_frames, std::vector<std::vector<size_t>> skips,
                              int* in_flight = nullptr)
    {
        lossy_read r;
        fake_host host([&](const file_request& request, int number) {
            r.sent.push_back(mono_clock::now());
            if (number == 1) {
                sending_guard hold(state_lock);
                EXPECT_TRUE(ask_prefetch_piece(*remote, hold, uint32_t(piece_frames * FILE_DATA_MAX)));
                if (in_flight)
                    *in_flight = prefetch_ranges_in_flight(*remote);
            }
            serve(request, FILE_DATA_MAX, size_t(number) <= skips.size() ? skips[size_t(number) - 1] : std::vector<size_t>{});
        });
        remote_read_in_pieces(*remote, true);
        bytes buffer(frames * FILE_DATA_MAX);
        r.start = mono_clock::now();
        size_t got = fread_at(1000, buffer.data(), 1, buffer.size());
        remote_read_in_pieces(*remote, false);
        r.requests = host.finish();
        EXPECT_EQ(got, buffer.size());
        EXPECT_TRUE(matches_image(buffer, 1000));
        return r;
    }

    // Request `number` (from 0) went out after the throttle, well before the
    // silent period. The host reads a request only once it has finished the
    // answer it is in, so its stamps can make a wait look shorter than it
    // was: the throttle is measured from an instant before the request ahead
    // was written, when the host began the answer during which it was (or
    // the read began).
    static void expect_sooner_than_a_silent_period(const lossy_read& r, size_t number)
    {
        ASSERT_GT(r.sent.size(), number);
        auto before_previous = number >= 2 ? r.sent[number - 2] : r.start;
        EXPECT_GE(r.sent[number] - before_previous, std::chrono::milliseconds(RESEND_INTERVAL_TEST_MS));
        EXPECT_LT(r.sent[number] - r.sent[number - 1], std::chrono::milliseconds(250))
            << "waited for the silent period";
    }

    bytes image;
    // The test's own remote file and cache, unless a test hands the reads
    // to the server's (use_remote).
    chunk_cache_state own_cache;
    remote_file_state own_remote;
    remote_file_state* remote = nullptr;
    core_file file{};
    fake_clock clock{fake_host::live_host_quiet};
    disc_state queued;  // the command queue's tests' own
};

TEST_F(RemoteFile, FetchesARangeOnceThenServesItFromTheCache)
{
    fake_host host([&](const file_request& r, int) { serve(r); });
    bytes first(3000), again(3000), shorter(2000);
    size_t got_first = fread_at(5000, first.data(), 1, first.size());
    uint64_t position_after_first = remote->position;
    size_t got_again = fread_at(5000, again.data(), 1, again.size());
    size_t got_shorter = fread_at(5000, shorter.data(), 1, shorter.size());
    uint64_t position_after_shorter = remote->position;
    std::vector<file_request> requests = host.finish();

    EXPECT_EQ(requests, (std::vector<file_request>{{5000, 3000}}));
    EXPECT_EQ(got_first, 3000u);
    EXPECT_EQ(got_again, 3000u);
    EXPECT_EQ(got_shorter, 2000u);
    EXPECT_TRUE(matches_image(first, 5000));
    EXPECT_TRUE(matches_image(again, 5000));
    EXPECT_TRUE(matches_image(shorter, 5000));
    EXPECT_EQ(position_after_first, 8000u);
    EXPECT_EQ(position_after_shorter, 7000u);
    EXPECT_EQ(cache().bytes_used.load(), 3000u + 12);
    EXPECT_EQ(cache().hits.load(), 2u);
    EXPECT_FALSE(host.saw_other_frames());
}

TEST_F(RemoteFile, EndOfFileAndElementSize)
{
    struct row {
        uint64_t position;
        size_t size, count;
        size_t returned;
        std::vector<file_request> requests;
    };
    const uint32_t end = uint32_t(image.size());
    const row rows[] = {
        {end, 1, 10, 0, {}},
        {end + 1000ull, 1, 10, 0, {}},
        {uint64_t(1) << 40, 1, 10, 0, {}},
        {1000, 0, 10, 0, {}},
        {end - 100ull, 1, 500, 100, {{end - 100, 100}}},
        {end - 100ull, 4, 500, 25, {{end - 100, 100}}},
        {end - 102ull, 4, 500, 25, {{end - 102, 102}}},  // the last 2 bytes make no whole element
        {end - 1ull, 1, 1, 1, {{end - 1, 1}}},
    };
    for (const row& r : rows) {
        chunk_cache_reset(cache());
        fake_host host([&](const file_request& q, int) { serve(q); });
        bytes buffer(r.size * r.count + 1);
        size_t returned = fread_at(r.position, buffer.data(), r.size, r.count);
        uint64_t moved = remote->position - r.position;
        std::vector<file_request> requests = host.finish();
        EXPECT_EQ(returned, r.returned) << "position " << r.position;
        EXPECT_EQ(requests, r.requests) << "position " << r.position;
        uint64_t expected_move = r.requests.empty() ? 0 : r.requests[0].length;
        EXPECT_EQ(moved, expected_move) << "position " << r.position;
    }
}

// Makes the image start with a v5 CHD header whose SHA-1 fields are set or,
// as chdman leaves them in an uncompressed image, zero.
void make_v5_header(bytes& image, bool checksum)
{
    const uint8_t start[16] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D', 0, 0, 0, 124, 0, 0, 0, 5};
    std::copy(start, start + 16, image.begin());
    for (size_t i = 64; i < 104; ++i)
        image[i] = checksum ? uint8_t(i) : 0;
}

TEST_F(RemoteFile, HeaderReadAlwaysGoesToTheHostAndChecksTheCache)
{
    struct row {
        const char* name;
        uint32_t length;      // of the read at position 0
        bool checksum;        // the header carries a content checksum
        bool cached_differs;  // the cache holds other bytes at 0
        bool cache_kept;      // the entry elsewhere survives
    };
    const row rows[] = {
        {"same header", 124, true, false, true},
        {"same header without a checksum", 124, false, false, false},
        {"other image of the same size", 124, true, true, false},
        {"longest compared read", 128, true, true, false},
        {"long read is not compared", 129, true, true, true},
    };
    for (const row& r : rows) {
        make_v5_header(image, r.checksum);
        chunk_cache_reset(cache());
        bytes cached_header(image.begin(), image.begin() + r.length);
        if (r.cached_differs)
            cached_header[r.length - 1] ^= 0xFF;
        chunk_cache_insert(cache(), 0, cached_header.data(), r.length);
        chunk_cache_insert(cache(), 20000, image.data() + 20000, 100);
        cache().hits = 7;
        cache().misses = 9;

        fake_host host([&](const file_request& q, int) { serve(q); });
        bytes header(r.length);
        size_t got = fread_at(0, header.data(), 1, header.size());
        std::vector<file_request> requests = host.finish();

        uint32_t hits = cache().hits.load(), misses = cache().misses.load();
        bytes probe(r.length);
        bool elsewhere = chunk_cache_lookup(cache(), 20000, 100, probe.data());
        bool header_cached = chunk_cache_lookup(cache(), 0, r.length, probe.data());
        EXPECT_EQ(got, r.length) << r.name;
        EXPECT_EQ(requests, (std::vector<file_request>{{0, r.length}})) << r.name;
        EXPECT_TRUE(matches_image(header, 0)) << r.name;
        EXPECT_EQ(hits, 0u) << r.name;
        EXPECT_EQ(misses, 0u) << r.name;
        EXPECT_EQ(elsewhere, r.cache_kept) << r.name;
        EXPECT_TRUE(header_cached) << r.name;
        if (r.length <= 128) {
            EXPECT_EQ(probe, header) << r.name << ": the cache holds the header just received";
        }
    }
}

// Which header fields prove the content, by version; parent checksums and
// anything that is not a CHD header do not.
TEST(HeaderIdentity, OnlyAContentChecksumNamesTheImage)
{
    struct row {
        const char* name;
        uint32_t version;
        int set_byte;  // the one non-zero byte after the version, -1 for none
        uint32_t n;    // bytes read
        bool names;
    };
    const row rows[] = {
        {"v5 zero checksums", 5, -1, 124, false},
        {"v5 raw sha1", 5, 64, 124, true},
        {"v5 sha1", 5, 103, 124, true},
        {"v5 parent sha1 only", 5, 104, 124, false},
        {"v5 codec field only", 5, 16, 124, false},
        {"v5 read too short for its sha1", 5, 100, 90, false},
        {"v4 sha1", 4, 48, 124, true},
        {"v4 raw sha1", 4, 107, 124, true},
        {"v4 parent sha1 only", 4, 68, 124, false},
        {"v3 md5", 3, 44, 124, true},
        {"v3 sha1", 3, 99, 124, true},
        {"v3 parent md5 only", 3, 60, 124, false},
        {"v3 parent sha1 only", 3, 100, 124, false},
        {"v2 md5", 2, 44, 124, false},
        {"unknown version", 6, 64, 124, false},
    };
    for (const row& r : rows) {
        bytes header(124, 0);
        make_v5_header(header, false);
        header[15] = uint8_t(r.version);
        if (r.set_byte >= 0)
            header[size_t(r.set_byte)] = 0x5A;
        EXPECT_EQ(header_names_content(header.data(), r.n), r.names) << r.name;
    }
    bytes not_chd(124, 0x77);
    EXPECT_FALSE(header_names_content(not_chd.data(), 124));
}

TEST_F(RemoteFile, ChunksBeyondAGapAreKeptAndOnlyTheHolesAskedAgain)
{
    // The first answer to a read of 5 chunks loses some; every later chunk
    // is kept, and each hole is asked for again once, as its own range,
    // smallest offset first. Adjacent lost chunks make one hole. The host
    // sends a byte a second time only where it was lost.
    struct loss_case {
        const char* name;
        std::vector<size_t> lost;                // chunks of the first answer
        std::vector<std::pair<int, int>> holes;  // re-requests: first chunk, chunks
    };
    const loss_case cases[] = {
        {"one chunk in the middle", {1}, {{1, 1}}},
        {"the first chunk", {0}, {{0, 1}}},
        {"two apart", {1, 3}, {{1, 1}, {3, 1}}},
        {"two adjacent", {1, 2}, {{1, 2}}},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.name);
        chunk_cache_reset(cache());
        uint32_t resends_before = remote->resend_count.load();
        uint32_t accepted_before = remote->file_data_bytes.load();
        size_t served = 0;
        fake_host host([&](const file_request& r, int number) {
            const std::vector<size_t> lost = number == 1 ? c.lost : std::vector<size_t>{};
            serve(r, FILE_DATA_MAX, lost);
            served += r.length - lost.size() * FILE_DATA_MAX;
        });
        bytes buffer(5 * FILE_DATA_MAX);
        size_t got = fread_at(1000, buffer.data(), 1, buffer.size());
        std::vector<file_request> requests = host.finish();

        EXPECT_EQ(got, buffer.size());
        EXPECT_TRUE(matches_image(buffer, 1000));
        std::vector<file_request> expected{{1000, uint32_t(buffer.size())}};
        for (auto [first, chunks] : c.holes)
            expected.push_back({uint32_t(1000 + first * FILE_DATA_MAX), uint32_t(chunks * FILE_DATA_MAX)});
        EXPECT_EQ(requests, expected);
        EXPECT_EQ(served, buffer.size()) << "bytes that had arrived were asked for again";
        EXPECT_EQ(remote->resend_count.load() - resends_before, c.holes.size());
        EXPECT_EQ(remote->file_data_bytes.load() - accepted_before, buffer.size());
    }
}

TEST_F(RemoteFile, OversizeChunkIsDroppedWithoutResend)
{
    // The first answer carries more bytes than were asked for: dropped whole.
    // Nothing else arrives, so after one silent period the reader asks again.
    uint32_t resends_before = remote->resend_count.load();
    fake_host host([&](const file_request& r, int number) {
        if (number == 1) {
            bytes payload = file_data_payload(r.offset, image.data() + r.offset, r.length + 1);
            accept_file_data(*remote, payload.data(), payload.size());
        } else {
            serve(r);
        }
    });
    bytes buffer(100);
    auto [got, waited] = fread_timed(3000, buffer);
    std::vector<file_request> requests = host.finish();

    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(matches_image(buffer, 3000));
    EXPECT_EQ(requests, (std::vector<file_request>{{3000, 100}, {3000, 100}}));
    EXPECT_EQ(remote->resend_count.load() - resends_before, 1u) << "only the silent period's re-request";
    EXPECT_EQ(waited, milliseconds(300));
}

TEST_F(RemoteFile, StrayChunksChangeNothing)
{
    // No transfer is waiting: a chunk is dropped and asks for nothing.
    uint32_t accepted_before = remote->file_data_bytes.load();
    {
        fake_host idle([](const file_request&, int) {});
        bytes payload = file_data_payload(0, image.data(), 10);
        accept_file_data(*remote, payload.data(), payload.size());
        bytes short_payload{0, 0, 0};
        accept_file_data(*remote, short_payload.data(), short_payload.size());
        EXPECT_TRUE(idle.finish().empty());
    }
    EXPECT_EQ(remote->file_data_bytes.load(), accepted_before);

    // During a transfer: an empty chunk at the expected offset, chunks cut
    // inside their offset, duplicates of data already received, late data
    // from below the range and a stale chunk from far beyond it are all
    // harmless; the range completes with a single request.
    fake_host host([&](const file_request& r, int) {
        bytes empty = file_data_payload(r.offset, nullptr, 0);
        accept_file_data(*remote, empty.data(), empty.size());
        bytes first = file_data_payload(r.offset, image.data() + r.offset, 10);
        for (size_t cut = 0; cut < 4; ++cut)  // too short to carry its offset
            accept_file_data(*remote, first.data(), cut);
        bytes late = file_data_payload(r.offset - 500, image.data() + r.offset - 500, 500);
        accept_file_data(*remote, late.data(), late.size());
        bytes beyond = file_data_payload(r.offset + 30000, image.data() + r.offset + 30000, 100);
        accept_file_data(*remote, beyond.data(), beyond.size());
        serve({r.offset, 600});
        bytes duplicate = file_data_payload(r.offset, image.data() + r.offset, 600);
        accept_file_data(*remote, duplicate.data(), duplicate.size());
        serve({r.offset + 600, r.length - 600});
    });
    bytes buffer(2000);
    size_t got = fread_at(7000, buffer.data(), 1, buffer.size());
    std::vector<file_request> requests = host.finish();
    EXPECT_EQ(got, 2000u);
    EXPECT_TRUE(matches_image(buffer, 7000));
    EXPECT_EQ(requests, (std::vector<file_request>{{7000, 2000}}));
    EXPECT_EQ(remote->file_data_bytes.load() - accepted_before, 2000u);
}

TEST_F(RemoteFile, SilentHostGivesUpAfterThirtyOneRequests)
{
    fake_host host([](const file_request&, int) {});
    bytes buffer(4000);
    auto [got, waited] = fread_timed(9000, buffer);
    std::vector<file_request> requests = host.finish();

    EXPECT_EQ(got, 0u);
    EXPECT_EQ(remote->position, 9000u);
    EXPECT_EQ(requests, std::vector<file_request>(31, file_request{9000, 4000}));
    EXPECT_EQ(waited, milliseconds(31 * 300)) << "a silent period after each request";
    EXPECT_EQ(cache().bytes_used.load(), 0u) << "an incomplete read is never cached";
}

TEST_F(RemoteFile, HeaderReadThatGivesUpComparesCachesAndClearsNothing)
{
    // 102 of 124 header bytes arrive, then the host falls silent. The cache
    // holds other bytes at 0: an incomplete read must neither compare them
    // (which would reset the cache) nor store its own, and the counters stay.
    bytes other_header(image.begin(), image.begin() + 124);
    other_header[5] ^= 0xFF;
    chunk_cache_insert(cache(), 0, other_header.data(), 124);
    chunk_cache_insert(cache(), 20000, image.data() + 20000, 100);
    uint32_t used_before = cache().bytes_used.load();
    cache().hits = 7;
    cache().misses = 9;
    fake_host host([&](const file_request& r, int number) {
        if (number == 1)
            serve({r.offset, 102});
    });
    bytes header(124);
    size_t got = fread_at(0, header.data(), 4, 31);
    std::vector<file_request> requests = host.finish();

    uint32_t hits = cache().hits.load(), misses = cache().misses.load();
    EXPECT_EQ(got, 25u) << "whole 4-byte elements among the 102 bytes";
    EXPECT_EQ(remote->position, 102u) << "the position moves by the bytes that arrived";
    EXPECT_TRUE(std::equal(header.begin(), header.begin() + 102, image.begin()));
    // 30 re-requests of the rest, and up to two more after the host's
    // turnaround when the quiet time (from earlier tests' frame gaps) came
    // first, while the host was still known to answer.
    ASSERT_GE(requests.size(), 31u);
    EXPECT_LE(requests.size(), 33u);
    EXPECT_EQ(requests[0], (file_request{0, 124}));
    EXPECT_EQ(std::count(requests.begin() + 1, requests.end(), file_request{102, 22}), ptrdiff_t(requests.size() - 1));
    EXPECT_EQ(hits, 7u);
    EXPECT_EQ(misses, 9u);
    EXPECT_EQ(cache().bytes_used.load(), used_before);
    bytes probe(124);
    EXPECT_TRUE(chunk_cache_lookup(cache(), 20000, 100, probe.data()));
    ASSERT_TRUE(chunk_cache_lookup(cache(), 0, 124, probe.data()));
    EXPECT_EQ(probe, other_header);
}

TEST_F(RemoteFile, WakeUpsWithoutProgressKeepTheSilentPeriod)
{
    // Empty chunks at the expected offset arrive, but bring
    // nothing: the reader must still ask again once its 300 ms run out, not
    // start a fresh period at every wake-up.
    std::atomic<bool> reading{true};
    std::thread chatter([&] {
        bytes empty = file_data_payload(6000, nullptr, 0);
        auto give_up = steady_clock::now() + std::chrono::seconds(5);
        while (reading && steady_clock::now() < give_up) {
            accept_file_data(*remote, empty.data(), empty.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    mono_clock::time_point first, second;
    fake_host host([&](const file_request& r, int number) {
        if (number == 1) {
            first = mono_clock::now();
            return;
        }
        if (number == 2)
            second = mono_clock::now();
        serve(r);
    });
    bytes buffer(700);
    size_t got = fread_at(6000, buffer.data(), 1, buffer.size());
    reading = false;
    chatter.join();
    std::vector<file_request> requests = host.finish();

    EXPECT_EQ(got, buffer.size());
    EXPECT_TRUE(matches_image(buffer, 6000));
    ASSERT_EQ(requests, (std::vector<file_request>{{6000, 700}, {6000, 700}}));
    EXPECT_EQ(second - first, milliseconds(300)) << "the chunks moved the re-request";
}

TEST_F(RemoteFile, EveryGapIsAskedAgainAtOnceAlsoInTheNextRead)
{
    // Two reads one after the other, each losing its first chunk: each gap
    // is asked for again as soon as the next chunk shows it, with no throttle
    // carried over from the read before.
    uint32_t resends_before = remote->resend_count.load();
    fake_host host([&](const file_request& r, int number) {
        if (number == 1 || number == 3)
            serve(r, FILE_DATA_MAX, {0});
        else
            serve(r);
    });
    bytes a(2 * FILE_DATA_MAX), b(2 * FILE_DATA_MAX);
    auto [got_a, waited_a] = fread_timed(1000, a);
    auto [got_b, waited_b] = fread_timed(10000, b);
    std::vector<file_request> requests = host.finish();

    EXPECT_EQ(got_a, a.size());
    EXPECT_EQ(got_b, b.size());
    EXPECT_TRUE(matches_image(a, 1000));
    EXPECT_TRUE(matches_image(b, 10000));
    const auto size = uint32_t(a.size());
    const auto chunk = uint32_t(FILE_DATA_MAX);
    EXPECT_EQ(requests, (std::vector<file_request>{{1000, size}, {1000, chunk}, {10000, size}, {10000, chunk}}));
    EXPECT_EQ(remote->resend_count.load() - resends_before, 2u);
    EXPECT_LT(waited_b, std::chrono::milliseconds(250)) << "the second gap waited for a timer";
}

TEST_F(RemoteFile, LostReRequestIsAskedAgainSoon)
{
    // The first answer loses chunk 1, which is asked for again at once; that
    // answer is lost whole, and nothing later shows it. It is asked for again
    // after the host's answer delay and the stream's quiet time, long before a
    // silent period. A fast stream first fills the history of frame gaps.
    fake_host warm_up([&](const file_request& r, int) { serve(r); });
    bytes fast(10 * FILE_DATA_MAX);
    ASSERT_EQ(fread_at(30000, fast.data(), 1, fast.size()), fast.size());
    warm_up.finish();

    lossy_read r = read_losing(1000, 5, {{1}, {0}});
    const auto hole = file_request{uint32_t(1000 + FILE_DATA_MAX), uint32_t(FILE_DATA_MAX)};
    EXPECT_EQ(r.requests, (std::vector<file_request>{{1000, uint32_t(5 * FILE_DATA_MAX)}, hole, hole}));
    expect_sooner_than_a_silent_period(r, 2);
}

TEST_F(RemoteFile, RequestLostWholeIsAskedAgainAfterTheHostsTurnaround)
{
    // A read of one chunk whose answer is lost whole: nothing later shows the
    // loss. While the host is known to answer quickly (a chunk within the
    // last silent period) it is asked again after the host's turnaround plus
    // the quiet time, at most twice without progress; then, and on a line
    // idle for a silent period, after whole silent periods.
    struct turnaround_case {
        const char* name;
        int idle_ms;                             // after the warm-up, before the read
        std::vector<std::vector<size_t>> skips;  // per answer, the chunks lost
        std::vector<int> waits_ms;               // from each request to the next
    };
    const std::vector<turnaround_case> cases = {
        {"lost once", 0, {{0}}, {30}},
        {"re-request lost too", 0, {{0}, {0}}, {30, 30}},
        {"two quick re-requests lost", 0, {{0}, {0}, {0}}, {30, 30, 300}},
        {"line idle before the read", 300, {{0}}, {300}},
    };
    for (const turnaround_case& c : cases) {
        SCOPED_TRACE(c.name);
        chunk_cache_reset(cache());  // every case reads the same range from the host
        fake_clock::advance(milliseconds(300));
        fake_host warm_up([&](const file_request& r, int) { serve(r); });
        bytes fast(10 * FILE_DATA_MAX);
        ASSERT_EQ(fread_at(30000, fast.data(), 1, fast.size()), fast.size());
        warm_up.finish();
        fake_clock::advance(milliseconds(c.idle_ms));

        lossy_read r = read_losing(1000, 1, c.skips);
        const auto once = file_request{1000, uint32_t(FILE_DATA_MAX)};
        EXPECT_EQ(r.requests, std::vector<file_request>(c.waits_ms.size() + 1, once));
        ASSERT_EQ(r.sent.size(), c.waits_ms.size() + 1);
        for (size_t i = 0; i < c.waits_ms.size(); ++i) {
            EXPECT_GE(r.sent[i + 1] - r.sent[i], milliseconds(c.waits_ms[i])) << "request " << i + 1;
            EXPECT_LT(r.sent[i + 1] - r.sent[i], milliseconds(c.waits_ms[i] + 1)) << "request " << i + 1;
        }
    }
}

TEST_F(RemoteFile, StreamThatStopsShortIsAskedAgainAfterItsQuietTime)
{
    // The last chunk is lost: no later chunk reports the gap. The stream's
    // frame gaps are tiny, so the rest is asked for after the shortest quiet
    // time, not after a whole silent period. A fast stream first fills the
    // history of frame gaps.
    fake_host warm_up([&](const file_request& r, int) { serve(r); });
    bytes fast(10 * FILE_DATA_MAX);
    ASSERT_EQ(fread_at(30000, fast.data(), 1, fast.size()), fast.size());
    warm_up.finish();

    lossy_read r = read_losing(2000, 4, {{3}});
    EXPECT_EQ(r.requests, (std::vector<file_request>{{2000, uint32_t(4 * FILE_DATA_MAX)},
                                                     {uint32_t(2000 + 3 * FILE_DATA_MAX), uint32_t(FILE_DATA_MAX)}}));
    expect_sooner_than_a_silent_period(r, 1);
    // Back-to-back chunks make the shortest quiet time: the throttle.
    EXPECT_EQ(r.sent[1] - r.sent[0], milliseconds(RESEND_INTERVAL_TEST_MS));
}

TEST_F(RemoteFile, PrefetchPieceStoppedAtAnEarlierPiecesEndIsAskedAgainSoon)
{
    // A prefetch in pieces: the next piece is asked for while the answer to
    // the one before it comes in, so the stream rests at that earlier
    // piece's end whenever the later answer is lost from its first chunk.
    // That end is no place where the host pauses: the rest is asked for
    // again after a quiet time, not after a whole silent period.
    struct loss_case {
        const char* name;
        size_t frames;                           // of the whole read
        std::vector<std::vector<size_t>> skips;  // per answer, the chunks lost
        size_t requests;
    };
    const std::vector<loss_case> cases = {
        // The last piece's one chunk is lost.
        {"last piece lost whole", 3, {{}, {0}}, 3},
        // The second piece loses its first chunk, a gap the next chunk
        // reports; the re-request loses its first chunk too, and its later
        // chunks look like the earlier answer's tail.
        {"re-request loses its first chunk", 5, {{}, {0}, {0}}, 4},
    };
    for (const loss_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_host warm_up([&](const file_request& r, int) { serve(r); });
        bytes fast(10 * FILE_DATA_MAX);
        ASSERT_EQ(fread_at(30000, fast.data(), 1, fast.size()), fast.size());
        warm_up.finish();
        fake_clock::advance(milliseconds(RESEND_INTERVAL_TEST_MS + 5));

        // The worker asks for the rest as one piece before a reply.
        lossy_read r = read_in_pieces(c.frames, c.frames, c.skips);
        ASSERT_EQ(r.requests.size(), c.requests);
        EXPECT_EQ(r.requests[0], (file_request{1000, uint32_t(PIECE_FRAMES_MIN * FILE_DATA_MAX)}));
        expect_sooner_than_a_silent_period(r, c.requests - 1);
    }
}

TEST_F(RemoteFile, NextPieceInFlightShowsALostTailAtOnce)
{
    // A prefetch of 4 frames in pieces: the next piece is asked for while the
    // first still arrives, so two ranges are in flight. The first loses its
    // last chunk; the first chunk of the second shows it, and only that chunk
    // is asked for again, long before the stream's quiet time (a slow earlier
    // stream made that the silent period).
    fake_host warm_up([&](const file_request& r, int) {
        serve({r.offset, 500});
        fake_clock::advance(milliseconds(100));
        serve({r.offset + 500, r.length - 500});
    });
    bytes slow(1000);
    ASSERT_EQ(fread_at(20000, slow.data(), 1, slow.size()), slow.size());
    warm_up.finish();

    int in_flight = 0;
    lossy_read r = read_in_pieces(4, PIECE_FRAMES_MIN, {{1}}, &in_flight);
    EXPECT_EQ(in_flight, 2);
    const auto piece = uint32_t(PIECE_FRAMES_MIN * FILE_DATA_MAX);
    EXPECT_EQ(r.requests, (std::vector<file_request>{
                              {1000, piece}, {1000 + piece, piece}, {uint32_t(1000 + FILE_DATA_MAX), uint32_t(FILE_DATA_MAX)}}));
    ASSERT_EQ(r.sent.size(), 3u);
    EXPECT_LT(r.sent[2] - r.sent[1], std::chrono::milliseconds(250)) << "waited for a timer";
}

TEST_F(RemoteFile, HostThatPausesBeforeEachAnswerGetsNoExtraRequest)
{
    // 150 ms before every answer, then a quick stream: a request that nothing
    // has answered yet waits the whole silent period, so every read costs
    // exactly one request, also after fast streams made the quiet time short.
    fake_host host([&](const file_request& r, int) {
        fake_clock::advance(milliseconds(150));
        serve(r);
    });
    for (uint32_t at : {3000u, 9000u, 15000u, 21000u}) {
        bytes buffer(3 * FILE_DATA_MAX);
        ASSERT_EQ(fread_at(at, buffer.data(), 1, buffer.size()), buffer.size());
        EXPECT_TRUE(matches_image(buffer, at));
    }
    std::vector<file_request> requests = host.finish();
    const auto size = uint32_t(3 * FILE_DATA_MAX);
    EXPECT_EQ(requests, (std::vector<file_request>{{3000, size}, {9000, size}, {15000, size}, {21000, size}}));
}

TEST_F(RemoteFile, StartingATransferWakesAReceiverWaitingForQueueRoom)
{
    // A receiver blocked on a full command queue waits for room. It
    // must learn at once that a transfer is pending (the queue then spills
    // instead of blocking), since only the receiver can deliver the data.
    // On the real clock: the fake one would let a slow run (an emulator's)
    // find everyone quiet before the transfer starts and jump the receiver's
    // wait to its limit. The fixture puts the fake clock back afterwards.
    set_clock_source(nullptr);
    bool waiting = false;
    std::atomic<bool> woke{false}, done{false};
    std::thread receiver([&] {
        state_guard hold(state_lock);
        waiting = true;
        auto start = mono_clock::now();
        const auto limit = mono_clock::now() + std::chrono::seconds(5);
        while (!transfer_is_active(*remote) && hold.wait_until(receiver_wake, limit)) {
        }
        bool active = transfer_is_active(*remote);
        woke = active && mono_clock::now() - start < std::chrono::seconds(3);  // not at the time-out
        done = true;
    });
    for (;;) {
        state_guard hold(state_lock);
        if (waiting)
            break;
    }
    read_answered_when([&] { return done.load(); });
    receiver.join();
    EXPECT_TRUE(woke);
}

TEST_F(RemoteFile, CommandsBeyondTheQueueAreDroppedDuringATransferButNeverAFlush)
{
    // No worker takes commands here. While a transfer runs a full queue
    // spills into the overflow ring, and what does not fit there is dropped,
    // not waited for. The host answers only after the last command is in.
    constexpr int32_t QUEUED = 7;
    constexpr int32_t SPILLED = 4096;
    constexpr int32_t BEYOND = 10;
    const uint32_t dropped_before = queued.counters.commands_dropped.load();
    std::atomic<int32_t> enqueued{0};
    std::thread receiver([&] {
        for (int32_t s = 0; s < QUEUED + SPILLED + BEYOND; ++s, ++enqueued)
            enqueue_command(queued, 'S', s);
        enqueue_command(queued, 'X', 1);
        ++enqueued;
    });
    read_answered_when([&] { return enqueued.load() == QUEUED + SPILLED + BEYOND + 1; });
    receiver.join();
    EXPECT_EQ(queued.counters.commands_dropped.load() - dropped_before, uint32_t(BEYOND));
    // The flush emptied the queue and the ring, and took its place.
    disc_command flush = take_command(queued);
    EXPECT_EQ(flush.type, 'X');
    EXPECT_EQ(flush.value, 1);
    state_guard hold(state_lock);
    EXPECT_EQ(commands_waiting(queued), 0u);
}

TEST_F(RemoteFile, TheReceiverNeverWaitsAndAFlushKeepsTheFlushesBeforeIt)
{
    // No worker takes commands and no transfer runs, as while the worker is
    // held in a write to a host that stopped reading: the receiver still
    // takes every command at once. Beyond the queue and its ring they are
    // dropped; each flush drops the reads before it but no earlier flush,
    // and an owed statistics report goes ahead of them all.
    constexpr int32_t HELD = 7 + 4096;
    constexpr int32_t BEYOND = 10;
    const uint32_t dropped_before = queued.counters.commands_dropped.load();
    const auto start = std::chrono::steady_clock::now();
    enqueue_command(queued, 'X', 1);
    for (int32_t s = 1; s < HELD + BEYOND; ++s)
        enqueue_command(queued, 'S', s);
    EXPECT_EQ(queued.counters.commands_dropped.load() - dropped_before, uint32_t(BEYOND));
    enqueue_command(queued, 'X', 2);
    enqueue_command(queued, 'S', 99);
    enqueue_command(queued, 'X', 3);
    owe_stats_report(queued);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the receiver waited";
    {
        state_guard hold(state_lock);
        EXPECT_EQ(commands_waiting(queued), 3u);
    }
    EXPECT_EQ(take_command(queued).type, 'P');
    for (int32_t tag : {1, 2, 3}) {
        disc_command flush = take_command(queued);
        EXPECT_EQ(std::make_pair(flush.type, flush.value), std::make_pair(int32_t('X'), tag));
    }
    // Kept flushes beyond the queue stay in the ring, in order.
    for (int32_t s = 0; s < 20; ++s) {
        enqueue_command(queued, 'X', s);
        enqueue_command(queued, 'S', s);
    }
    for (int32_t s = 0; s < 20; ++s) {
        disc_command flush = take_command(queued);
        EXPECT_EQ(std::make_pair(flush.type, flush.value), std::make_pair(int32_t('X'), s));
    }
    EXPECT_EQ(take_command(queued).type, 'S');  // after the last flush
    state_guard hold(state_lock);
    EXPECT_EQ(commands_waiting(queued), 0u);
}

TEST_F(RemoteFile, CommandsWakeTheWorkerNotTheReaderWaitingForItsRange)
{
    // While a read waits for its range, the receiver queues sector commands:
    // each wakes the worker waiting for work, none the reader. The reader is
    // woken by its own range only: at its first chunk (its deadline moves)
    // and when it is complete, never per chunk.
    constexpr int32_t COMMANDS = 3;
    std::thread worker([this] {
        for (int32_t i = 0; i < COMMANDS; ++i)
            take_command(queued);
    });
    uint32_t reader_before = 0, reader_after_commands = 0;
    fake_host host([&](const file_request& r, int) {
        reader_before = reader_wake.wakeups();
        for (int32_t s = 0; s < COMMANDS; ++s)
            enqueue_command(queued, 'S', s);
        reader_after_commands = reader_wake.wakeups();
        serve(r);
    });
    bytes buffer(6 * FILE_DATA_MAX);
    size_t got = fread_at(1000, buffer.data(), 1, buffer.size());
    host.finish();
    worker.join();

    EXPECT_EQ(got, buffer.size());
    EXPECT_EQ(reader_after_commands, reader_before) << "a command woke the reader";
    EXPECT_LE(reader_wake.wakeups() - reader_before, 2u) << "woken per chunk";
    state_guard hold(state_lock);
    EXPECT_EQ(commands_waiting(queued), 0u);
}

TEST_F(RemoteFile, SeekFromEachOrigin)
{
    struct row {
        uint64_t start;
        int64_t offset;
        int whence;
        uint64_t position;
    };
    const uint64_t size = image.size();
    const row rows[] = {
        {500, 1234, SEEK_SET, 1234},
        {500, 100, SEEK_CUR, 600},
        {500, -100, SEEK_CUR, 400},
        {500, -16, SEEK_END, size - 16},
        {500, 16, SEEK_END, size + 16},
        {500, 0, 7, size},  // any other origin counts from the end
        {0, -1, SEEK_CUR, UINT64_MAX},
    };
    for (const row& r : rows) {
        remote->position = r.start;
        EXPECT_EQ(file.fseek(&file, r.offset, r.whence), 0);
        EXPECT_EQ(remote->position, r.position) << r.offset << " from " << r.whence;
    }
    EXPECT_EQ(file.fsize(&file), size);
    EXPECT_EQ(file.fclose(&file), 0);
}

TEST_F(RemoteFile, DroppedLogRefetchesEveryRangeItSaw)
{
    chunk_cache_insert(cache(), 30000, image.data() + 30000, 500);  // read from the cache below
    chunk_cache_insert(cache(), 40000, image.data() + 40000, 500);  // never read
    fake_host host([&](const file_request& r, int) { serve(r); });
    bytes buffer(500);
    remote_log_begin(*remote);
    fread_at(30000, buffer.data(), 1, 500);
    fread_at(31000, buffer.data(), 1, 500);
    remote_log_drop(*remote);
    uint32_t used_after_drop = cache().bytes_used.load();
    fread_at(30000, buffer.data(), 1, 500);
    fread_at(31000, buffer.data(), 1, 500);
    fread_at(40000, buffer.data(), 1, 500);
    std::vector<file_request> requests = host.finish();

    EXPECT_EQ(used_after_drop, 500u + 12);
    EXPECT_EQ(requests, (std::vector<file_request>{{31000, 500}, {30000, 500}, {31000, 500}}));
    EXPECT_TRUE(matches_image(buffer, 40000));
}

TEST_F(RemoteFile, OverflowingLogDropsTheWholeCache)
{
    fake_host host([&](const file_request& r, int) { serve(r); });
    chunk_cache_insert(cache(), 45000, image.data() + 45000, 100);
    bytes buffer(100);
    remote_log_begin(*remote);
    for (uint32_t i = 0; i < 40; ++i)
        fread_at(1000 + 100 * i, buffer.data(), 1, 100);
    remote_log_drop(*remote);
    host.finish();
    EXPECT_EQ(cache().bytes_used.load(), 0u);

    // The log ended with the drop: later reads are not recorded.
    fake_host again([&](const file_request& r, int) { serve(r); });
    fread_at(1000, buffer.data(), 1, 100);
    remote_log_drop(*remote);
    again.finish();
    EXPECT_EQ(cache().bytes_used.load(), 100u + 12);
}

// The receiver end to end: frames written into descriptor 0 reach the
// pending transfer, a damaged file chunk re-requests the rest of the range,
// and MSG_QUIT ends the loop with the bytes behind it unread by the parser.
class ReceiverPipe : public RemoteFile {
protected:
    void SetUp() override
    {
        RemoteFile::SetUp();
        use_remote(server_remote);  // what the server's handler table feeds
        // The receiver thread reads frames that no quiet check can see coming:
        // time moves only when the host says so.
        fake_clock::set_quiet(nullptr);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        saved_stdin = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        to_receiver = fds[1];
    }
    void TearDown() override
    {
        if (to_receiver >= 0)
            close(to_receiver);
        dup2(saved_stdin, 0);
        close(saved_stdin);
        RemoteFile::TearDown();
    }

    void write_frame(uint8_t type, const bytes& payload, bool damage = false)
    {
        bytes frame{FRAME_SYNC, type, uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        uint16_t sum = frame_checksum(frame.data() + 1, frame.size() - 1);
        if (damage)
            sum ^= 0x0100;
        frame.push_back(uint8_t(sum));
        frame.push_back(uint8_t(sum >> 8));
        ASSERT_EQ(write(to_receiver, frame.data(), frame.size()), ssize_t(frame.size()));
    }

    int saved_stdin = -1;
    int to_receiver = -1;
};

TEST_F(ReceiverPipe, DamagedFileChunkIsAskedAgainWhenNoLaterChunkShowsTheGap)
{
    // The host stops after the damaged chunk, so nothing shows where the gap
    // is: once the resend interval has passed in silence, the rest of the
    // request is asked for again.
    uint32_t resends_before = remote->resend_count.load();
    line_counts.rx_bytes = 0;
    last_rx_time = 0;
    std::thread receiver(run_receiver, std::cref(disc_inbound));
    fake_host host([&](const file_request& r, int number) {
        for (uint32_t at = r.offset; at < r.offset + r.length; at += FILE_DATA_MAX) {
            size_t n = std::min<size_t>(FILE_DATA_MAX, r.offset + r.length - at);
            bool damage = number == 1 && at == r.offset + FILE_DATA_MAX;
            write_frame(MSG_FILE_DATA, file_data_payload(at, image.data() + at, n), damage);
            if (damage) {
                // Silence after it, once the receiver has taken it in (if it
                // has not within the grace, the clock's own give-up moves on).
                uint64_t written = 2 * (FILE_DATA_MAX + 10);
                for (int i = 0; i < 2000 && line_counts.rx_bytes.load() < written; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                fake_clock::advance(milliseconds(RESEND_INTERVAL_TEST_MS));
                return;  // the resend brings the rest
            }
        }
    });
    bytes buffer(3 * FILE_DATA_MAX + 10);
    auto [got, waited] = fread_timed(2000, buffer);
    std::vector<file_request> requests = host.finish();

    // Quit, then a frame that would be acted on if the parser went on.
    write_frame(MSG_QUIT, {});
    write_frame(MSG_FILE_DATA, file_data_payload(0, image.data(), 10));
    receiver.join();

    EXPECT_EQ(got, buffer.size());
    EXPECT_TRUE(matches_image(buffer, 2000));
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], (file_request{2000, uint32_t(buffer.size())}));
    EXPECT_EQ(requests[1], (file_request{uint32_t(2000 + FILE_DATA_MAX), uint32_t(buffer.size() - FILE_DATA_MAX)}));
    EXPECT_GE(remote->resend_count.load() - resends_before, 1u);
    EXPECT_LT(waited, std::chrono::milliseconds(250)) << "the resend must not wait for the 300 ms period";
    EXPECT_GT(line_counts.rx_bytes.load(), 3 * FILE_DATA_MAX);
    EXPECT_GT(last_rx_time.load(), 0);
}

}  // namespace
