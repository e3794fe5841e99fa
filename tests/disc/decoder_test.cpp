// The decoder thread on a chdman-made CD image held in memory: which hunk it
// takes, which slot it fills, and what a failed read or an open during a
// decode leaves behind. The test plays the request worker's part on the
// shared state; the decoder runs for the rest of the process, so main ends
// with _exit instead of destroying the condition variables it waits on.

#include "chd_test_util.h"
#include "disc/disc_state.h"
#include "disc/hunk_decoder.h"
#include "state_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

// Read faults for the decoder's file: reads fail while fail_reads is set and
// wait while hold_reads is set.
std::atomic<bool> fail_reads{false};
std::mutex hold_lock;
std::condition_variable hold_changed;
bool hold_reads = false;
size_t (*plain_fread)(void*, size_t, size_t, core_file*) = nullptr;

size_t faulty_fread(void* buffer, size_t size, size_t count, core_file* file)
{
    {
        std::unique_lock<std::mutex> hold(hold_lock);
        hold_changed.wait(hold, [] { return !hold_reads; });
    }
    if (fail_reads)
        return 0;
    return plain_fread(buffer, size, count, file);
}

void set_hold_reads(bool on)
{
    std::lock_guard<std::mutex> hold(hold_lock);
    hold_reads = on;
    hold_changed.notify_all();
}

// The test's own disc state, which the decoder thread fills; it lives as long
// as that thread, the whole process.
disc_state decoded;

void start_decoder_once()
{
    static std::once_flag started;
    std::call_once(started, [] { std::thread(decoder_thread, std::ref(decoded)).detach(); });
}

class Decoder : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string path = fixture_path("chd/disc-default.chd");
        REQUIRE_FIXTURE(path);
        const std::vector<uint8_t> bytes = read_whole_file(path);
        ASSERT_FALSE(bytes.empty()) << path;
        file = std::make_unique<memory_file>(bytes);
        reference_file = std::make_unique<memory_file>(bytes);
        plain_fread = file->file.fread;
        file->file.fread = faulty_fread;
        ASSERT_EQ(open_memory(*file, &image), CHDERR_NONE);
        ASSERT_EQ(open_memory(*reference_file, &reference), CHDERR_NONE);
        header = *chd_get_header(image);
        ASSERT_GE(header.totalhunks, 30u);
        start_decoder_once();
        install();
    }

    void TearDown() override
    {
        set_hold_reads(false);
        fail_reads = false;
        if (image)
            withdraw();
        chd_close(image);
        chd_close(reference);
    }

    // What the open command does to install an image, with fresh buffers.
    void install()
    {
        state_guard hold(state_lock);
        buffers.assign(HUNK_SLOTS, std::vector<uint8_t>(header.hunkbytes, 0xEE));
        for (int i = 0; i < HUNK_SLOTS; ++i)
            decoded.hunk_cache[i] = {-1, 0, buffers[size_t(i)].data()};
        decoded.image_hunkbytes = header.hunkbytes;
        decoded.image_totalhunks = header.totalhunks;
        decoded.frames_per_hunk = header.hunkbytes / CHD_FRAME_BYTES;
        decoded.demand_hunk = -1;
        decoded.current_image = image;
        decoded.prefetch_hunk = 0;
        decoder_wake.signal();
    }

    // What the open command does to withdraw it: no new decode, the running
    // one waited for and discarded.
    void withdraw()
    {
        state_guard hold(state_lock);
        decoded.prefetch_hunk = -1;
        decoded.current_image = nullptr;
        decoded.demand_hunk = -1;
        ++decoded.open_generation;
        while (decoded.decoder_busy)
            hold.wait(worker_wake);
        decoded.empty_all_slots();
    }

    // Waits until done() holds, state_lock held while it is tested. Polls as
    // well: the start of a decode is not broadcast.
    bool wait_until(const std::function<bool()>& done)
    {
        const auto limit = std::chrono::steady_clock::now() + WAIT_LIMIT;
        state_guard hold(state_lock);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            hold.wait_until(worker_wake, mono_clock::now() + std::chrono::milliseconds(5));
        }
        return true;
    }

    bool wait_cached(int32_t hunk)
    {
        return wait_until([hunk] { return decoded.find_slot(hunk) >= 0; });
    }

    void request(int32_t* word, int32_t hunk)
    {
        state_guard hold(state_lock);
        *word = hunk;
        decoder_wake.signal();
    }

    // The slot's bytes against a decode of the same hunk on another handle.
    void expect_slot_holds(int32_t hunk)
    {
        std::vector<uint8_t> expected(header.hunkbytes);
        ASSERT_EQ(chd_read(reference, uint32_t(hunk), expected.data()), CHDERR_NONE);
        state_guard hold(state_lock);
        const int slot = decoded.find_slot(hunk);
        ASSERT_GE(slot, 0) << "hunk " << hunk;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), decoded.hunk_cache[slot].buffer))
            << "hunk " << hunk;
    }

    uint32_t stamp_of(int32_t hunk)
    {
        state_guard hold(state_lock);
        return decoded.hunk_cache[decoded.find_slot(hunk)].stamp;
    }

    std::unique_ptr<memory_file> file;
    std::unique_ptr<memory_file> reference_file;
    chd_file* image = nullptr;
    chd_file* reference = nullptr;
    chd_header header{};
    std::vector<std::vector<uint8_t>> buffers;
};

TEST_F(Decoder, StartsWithHunkZeroThenTakesTheDemandBeforeThePrefetch)
{
    ASSERT_TRUE(wait_cached(0));
    {
        state_guard hold(state_lock);
        EXPECT_EQ(decoded.find_slot(0), 0) << "all stamps are 0 after an install";
        EXPECT_EQ(decoded.prefetch_hunk, -1);
    }
    expect_slot_holds(0);

    {
        state_guard hold(state_lock);
        decoded.demand_hunk = 7;
        decoded.prefetch_hunk = 8;
        decoder_wake.signal();
    }
    ASSERT_TRUE(wait_cached(7) && wait_cached(8));
    EXPECT_LT(stamp_of(7), stamp_of(8)) << "the demand is decoded first";
    expect_slot_holds(7);
    expect_slot_holds(8);

    // A cached demand does not hold up the prefetch, and stays as it is.
    request(&decoded.demand_hunk, 7);
    request(&decoded.prefetch_hunk, 9);
    ASSERT_TRUE(wait_cached(9));
    state_guard hold(state_lock);
    EXPECT_EQ(decoded.demand_hunk, 7);
    EXPECT_EQ(decoded.prefetch_hunk, -1);
}

TEST_F(Decoder, TheTwentyFifthHunkReplacesTheLeastRecentlyUsedSlot)
{
    ASSERT_TRUE(wait_cached(0));
    for (int32_t h = 1; h < HUNK_SLOTS; ++h) {
        request(&decoded.prefetch_hunk, h);
        ASSERT_TRUE(wait_cached(h)) << "hunk " << h;
    }
    {
        state_guard hold(state_lock);
        for (int32_t h = 0; h < HUNK_SLOTS; ++h)
            EXPECT_EQ(decoded.find_slot(h), h) << "slots fill in order";
        decoded.hunk_cache[0].stamp = ++decoded.lru_clock;  // hunk 0 is read again
    }
    request(&decoded.prefetch_hunk, 24);
    ASSERT_TRUE(wait_cached(24));
    state_guard hold(state_lock);
    EXPECT_EQ(decoded.find_slot(24), 1) << "hunk 1 was the least recently used";
    EXPECT_EQ(decoded.find_slot(1), -1);
    EXPECT_EQ(decoded.find_slot(0), 0);
}

TEST_F(Decoder, DropsHunksPastTheEndAndNeverCachesAFailedRead)
{
    ASSERT_TRUE(wait_cached(0));
    const uint32_t decodes = decoded.counters.decode_count.load();
    request(&decoded.prefetch_hunk, int32_t(header.totalhunks));
    ASSERT_TRUE(wait_until([] { return decoded.prefetch_hunk == -1; }));
    EXPECT_EQ(decoded.counters.decode_count.load(), decodes) << "no decode past the end";
    {
        state_guard hold(state_lock);
        EXPECT_EQ(decoded.find_slot(int32_t(header.totalhunks)), -1);
    }

    fail_reads = true;
    const uint32_t failures = decoded.hunk_failures;
    request(&decoded.demand_hunk, 5);
    ASSERT_TRUE(wait_until([failures] { return decoded.hunk_failures != failures && !decoded.decoder_busy; }));
    EXPECT_EQ(decoded.counters.decode_count.load(), decodes + 4) << "the first decode and three retries";
    {
        state_guard hold(state_lock);
        EXPECT_EQ(decoded.find_slot(5), -1) << "a failed hunk is never cached";
        EXPECT_EQ(decoded.failed_hunk, 5);
        EXPECT_EQ(decoded.demand_hunk, -1);
    }
    fail_reads = false;
    request(&decoded.demand_hunk, 5);
    ASSERT_TRUE(wait_cached(5));
    expect_slot_holds(5);
    state_guard hold(state_lock);
    EXPECT_EQ(decoded.failed_hunk, -1);
}

TEST_F(Decoder, ADecodeFinishedAfterAnOpenBeganLeavesItsSlotEmpty)
{
    ASSERT_TRUE(wait_cached(0));
    const uint32_t decodes = decoded.counters.decode_count.load();
    set_hold_reads(true);
    request(&decoded.prefetch_hunk, 10);
    ASSERT_TRUE(wait_until([] { return decoded.decoder_busy && decoded.decoding_hunk == 10; }));
    uint32_t victim_stamp;
    {
        state_guard hold(state_lock);
        decoded.prefetch_hunk = -1;
        decoded.current_image = nullptr;
        ++decoded.open_generation;
        victim_stamp = decoded.hunk_cache[1].stamp;
    }
    set_hold_reads(false);
    ASSERT_TRUE(wait_until([] { return !decoded.decoder_busy; }));
    EXPECT_EQ(decoded.counters.decode_count.load(), decodes + 1);
    state_guard hold(state_lock);
    EXPECT_EQ(decoded.find_slot(10), -1);
    EXPECT_EQ(decoded.hunk_cache[1].stamp, victim_stamp);
    EXPECT_EQ(decoded.decoding_hunk, -1);
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    _exit(result);
}
