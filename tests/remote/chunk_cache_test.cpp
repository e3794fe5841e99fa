// The chunk cache: exact-offset lookups, charging against the budget, reset,
// and the budget derived from the kernel's available memory.
#include "remote/chunk_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr uint32_t MIB = 1u << 20;
constexpr uint32_t OVERHEAD = 12;

class ChunkCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        chunk_cache_set_budget(cache, MIB);
        data.resize(4096);
        std::iota(data.begin(), data.end(), uint8_t(1));
    }
    void TearDown() override { chunk_cache_reset(cache); }

    chunk_cache_state cache;  // each test's own, not the server's
    std::vector<uint8_t> data;
};

TEST_F(ChunkCache, LookupNeedsTheExactOffsetAndEnoughBytes)
{
    chunk_cache_insert(cache, 1000, data.data(), 100);
    std::vector<uint8_t> out(200, 0xEE);

    EXPECT_TRUE(chunk_cache_lookup(cache, 1000, 40, out.data()));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 40, data.begin()));
    EXPECT_EQ(out[40], 0xEE) << "a shorter lookup copies only what it asked for";

    EXPECT_FALSE(chunk_cache_lookup(cache, 1000, 101, out.data()));
    EXPECT_FALSE(chunk_cache_lookup(cache, 1010, 10, out.data())) << "inside an entry, but not its offset";
    EXPECT_FALSE(chunk_cache_lookup(cache, 999, 10, out.data()));
    EXPECT_EQ(cache.hits.load(), 1u);
    EXPECT_EQ(cache.misses.load(), 3u);
}

TEST_F(ChunkCache, DuplicateInsertChargesNothingLongerOneStandsInFront)
{
    chunk_cache_insert(cache, 0x8000, data.data(), 100);
    chunk_cache_insert(cache, 0x8000, data.data() + 7, 50);  // covered by the first
    EXPECT_EQ(cache.bytes_used.load(), 100 + OVERHEAD);

    chunk_cache_insert(cache, 0x8000, data.data() + 1, 300);
    EXPECT_EQ(cache.bytes_used.load(), 100 + OVERHEAD + 300 + OVERHEAD);
    std::vector<uint8_t> out(300);
    ASSERT_TRUE(chunk_cache_lookup(cache, 0x8000, 10, out.data()));
    EXPECT_EQ(out[0], data[1]) << "the entry inserted last is found first";
}

TEST_F(ChunkCache, BudgetEdgeIsInclusive)
{
    chunk_cache_set_budget(cache, 1000);
    chunk_cache_insert(cache, 0, data.data(), 500 - OVERHEAD);
    chunk_cache_insert(cache, 4096, data.data(), 501 - OVERHEAD);  // one byte too many
    EXPECT_EQ(cache.bytes_used.load(), 500u);
    chunk_cache_insert(cache, 8192, data.data(), 500 - OVERHEAD);  // lands exactly on the budget
    EXPECT_EQ(cache.bytes_used.load(), 1000u);
    std::vector<uint8_t> out(500);
    EXPECT_FALSE(chunk_cache_lookup(cache, 4096, 1, out.data()));
    EXPECT_TRUE(chunk_cache_lookup(cache, 8192, 488, out.data()));
}

TEST_F(ChunkCache, ZeroBudgetRefusesEverything)
{
    chunk_cache_set_budget(cache, 0);
    chunk_cache_insert(cache, 64, data.data(), 1);
    EXPECT_EQ(cache.bytes_used.load(), 0u);
    EXPECT_FALSE(chunk_cache_lookup(cache, 64, 1, data.data()));
}

TEST_F(ChunkCache, ResetEmptiesButKeepsBudgetAndCounters)
{
    chunk_cache_set_budget(cache, 123456);
    for (uint32_t offset = 0; offset < 40 * 8192; offset += 8192)
        chunk_cache_insert(cache, offset, data.data(), 64);
    std::vector<uint8_t> out(64);
    EXPECT_TRUE(chunk_cache_lookup(cache, 8192, 64, out.data()));
    EXPECT_FALSE(chunk_cache_lookup(cache, 1, 64, out.data()));

    chunk_cache_reset(cache);
    EXPECT_EQ(cache.bytes_used.load(), 0u);
    EXPECT_EQ(chunk_cache_budget(cache), 123456u);
    EXPECT_EQ(cache.hits.load(), 1u);
    EXPECT_EQ(cache.misses.load(), 1u);
    EXPECT_FALSE(chunk_cache_lookup(cache, 8192, 64, out.data()));
}

TEST_F(ChunkCache, RemoveDropsEveryEntryAtTheOffsetAndItsCharge)
{
    // More offsets than buckets, so chains are shared and removal has to keep
    // the entries around the removed ones linked.
    constexpr uint32_t OFFSETS = 20000;
    for (uint32_t i = 0; i < OFFSETS; ++i)
        chunk_cache_insert(cache, i * 37, data.data(), 10);
    for (uint32_t i = 0; i < OFFSETS; i += 2)
        chunk_cache_insert(cache, i * 37, data.data(), 20);  // a second, longer entry at the same offset
    uint32_t before = cache.bytes_used.load();
    for (uint32_t i = 0; i < OFFSETS; i += 2)
        chunk_cache_remove(cache, i * 37);
    EXPECT_EQ(before - cache.bytes_used.load(), (OFFSETS / 2) * (10 + 20 + 2 * OVERHEAD));
    EXPECT_EQ(cache.bytes_used.load(), (OFFSETS / 2) * (10 + OVERHEAD));
    std::vector<uint8_t> out(20);
    uint32_t found = 0;
    for (uint32_t i = 0; i < OFFSETS; ++i)
        found += chunk_cache_lookup(cache, i * 37, 10, out.data()) ? 1 : 0;
    EXPECT_EQ(found, OFFSETS / 2);
    EXPECT_FALSE(chunk_cache_lookup(cache, 0, 1, out.data()));
    chunk_cache_remove(cache, 1);  // nothing there
    EXPECT_EQ(cache.bytes_used.load(), (OFFSETS / 2) * (10 + OVERHEAD));
}

std::string meminfo_with_available(uint64_t kilobytes)
{
    return "MemTotal:        3884000 kB\nMemFree:          100000 kB\nMemAvailable:   " + std::to_string(kilobytes) +
           " kB\nBuffers:           12345 kB\n";
}

TEST(ChunkBudget, FromMeminfoText)
{
    struct row {
        std::string text;
        uint32_t budget;
    };
    const row rows[] = {
        {meminfo_with_available(100 * 1024), 0},
        {meminfo_with_available(150 * 1024), 0},
        {meminfo_with_available(150 * 1024 + 1), 1024},
        {meminfo_with_available(300 * 1024), 150 * MIB},
        {meminfo_with_available(350 * 1024), 200 * MIB},
        {meminfo_with_available(350 * 1024 - 1), 200 * MIB - 1024},
        {meminfo_with_available(1024 * 1024), 200 * MIB},
        {meminfo_with_available(64ull * 1024 * 1024), 200 * MIB},
        {"MemTotal:        3884000 kB\nMemFree:          100000 kB\n", 0},
        {"", 0},
        {"MemAvailable:\n", 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(chunk_budget_from_meminfo(r.text.c_str()), r.budget) << r.text;
}

TEST(ChunkBudget, LineBeyondTheBufferDoesNotHideMemAvailable)
{
    // A line longer than the 127-character buffer is read in pieces; none of
    // them starts with the key, so the real line further on still counts.
    std::string text = "Junk:" + std::string(300, ' ') + "1 kB\n" + meminfo_with_available(400 * 1024);
    EXPECT_EQ(chunk_budget_from_meminfo(text.c_str()), 200 * MIB);
}

// Puts a meminfo text over "/proc/meminfo" in this process's own mount
// namespace; false when the namespace cannot be had. An earlier fake is
// detached first: its file is already unlinked and cannot be a mount target.
bool fake_meminfo(const std::string& text)
{
    static bool faked = false;
    if (faked)
        umount2("/proc/meminfo", MNT_DETACH);
    char path[] = "/tmp/kalvo-meminfo-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    bool bound = written && mount(path, "/proc/meminfo", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    faked = faked || bound;
    return bound;
}

constexpr int CHILD_SKIP = 77;

// Runs in a forked child: the budget comes from "/proc/meminfo" at the first
// reset that finds it 0, and is not computed again while it is not 0.
int budget_from_proc_meminfo()
{
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return CHILD_SKIP;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return CHILD_SKIP;
    if (!fake_meminfo(meminfo_with_available(300 * 1024)))
        return CHILD_SKIP;
    chunk_cache_state cache;
    chunk_cache_set_budget(cache, 0);
    chunk_cache_reset(cache);
    if (chunk_cache_budget(cache) != 150 * MIB)
        return 1;
    if (!fake_meminfo(meminfo_with_available(1024 * 1024)))
        return CHILD_SKIP;
    chunk_cache_reset(cache);
    if (chunk_cache_budget(cache) != 150 * MIB)
        return 2;  // recomputed although the budget was set
    if (!fake_meminfo("MemTotal: 1000 kB\n"))
        return CHILD_SKIP;
    chunk_cache_set_budget(cache, 0);
    chunk_cache_reset(cache);
    if (chunk_cache_budget(cache) != 0)
        return 3;
    return 0;
}

TEST(ChunkBudget, ResetReadsProcMeminfoOnlyWhileTheBudgetIsZero)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(budget_from_proc_meminfo());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == CHILD_SKIP)
        GTEST_SKIP() << "no private mount namespace for a fake /proc/meminfo ";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed";
}

}  // namespace
