// One run of the real server through the library: banner, open a chdman
// image, read sectors singly and pipelined, statistics, quit. The sectors of
// the first (raw MODE1/2352) track must equal the source disc byte for byte.

#include "host/peer.h"
#include "server_start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// An unset variable and an empty one both give "", so one empty() check covers both; building a
// string from getenv's null would be undefined.
std::string env_or_empty(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

// A file that can't be opened gives an empty vector and no error, so the caller has to check the
// size.
std::vector<uint8_t> read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ServerSmoke, OpenReadStatsQuit)
{
    const std::string server_path = env_or_empty("KALVO_SERVER");
    const std::string fixtures = env_or_empty("KALVO_FIXTURES");
    ASSERT_FALSE(server_path.empty()) << "KALVO_SERVER not set";
    ASSERT_FALSE(fixtures.empty()) << "KALVO_FIXTURES not set";
    const std::vector<uint8_t> disc = read_whole(fixtures + "/disc.bin");
    // The comparisons below reach sector 49, so the image must hold at least 50 x 2,352 = 117,600
    // bytes, or memcmp would read past its end.
    ASSERT_GT(disc.size(), 50 * RAW_SECTOR_BYTES);

    // The helper reads KALVO_SERVER again by itself; server_path above only turns an unset
    // variable into a clear failure. A sandbox that can't be set up skips the test instead of
    // failing it.
    spawn_result started = start_sandboxed_server();
    if (!started.ok)
        GTEST_SKIP() << "no sandbox for the server: " << started.error;
    spawned_server& server = started.server;

    peer_connection peer;
    ASSERT_TRUE(peer_attach(peer, server.read_fd, server.write_fd));
    std::string error;
    ASSERT_TRUE(peer_load_image(peer, fixtures + "/chd/disc-default.chd", &error)) << error;

    const banner_result banner = peer_wait_banner(peer, 5000);
    ASSERT_EQ(banner.status, PEER_OK) << peer_status_name(banner.status);
    EXPECT_EQ(banner.banner.major, BANNER_MAJOR);
    EXPECT_EQ(banner.banner.minor, BANNER_MINOR);
    EXPECT_EQ(banner.banner.flow, 'N');  // a pseudo-terminal is no UART

    const open_result opened = peer_open(peer, 20000);
    ASSERT_EQ(opened.status, PEER_OK) << peer_status_name(opened.status);
    ASSERT_TRUE(opened.opened) << "open error " << int(opened.error_code);
    ASSERT_EQ(opened.tracks.size(), 5u);
    EXPECT_TRUE(opened.tracks[0].data);
    // The first track starting at sector 0 is what lets a sector number serve directly as an index
    // into disc.bin below.
    EXPECT_EQ(opened.tracks[0].start, 0);
    EXPECT_GT(opened.file_requests, 0u);

    // The order steps forward, back and forward again, so a server that could only read on from
    // its last position would fail. Sector 16, for example, is compared with the disc from byte 16
    // x 2,352 = 37,632.
    for (int32_t sector : {16, 0, 17}) {
        const sector_reply reply = peer_read_sector(peer, sector, false, 10000);
        ASSERT_EQ(reply.status, PEER_OK) << "sector " << sector;
        EXPECT_EQ(reply.status_byte, SECTOR_STATUS_DATA);
        EXPECT_EQ(0, memcmp(reply.data.data(), disc.data() + size_t(sector) * RAW_SECTOR_BYTES,
                            RAW_SECTOR_BYTES))
            << "sector " << sector;
    }
    std::vector<int32_t> run(50);
    for (int32_t i = 0; i < 50; ++i)
        run[size_t(i)] = i;
    std::vector<sector_reply> replies;
    ASSERT_EQ(peer_read_sectors(peer, run, 6, false, 10000, replies), PEER_OK);
    // The size must be right before the loop, which runs over the replies and would pass on an
    // empty list. Reply i is compared with sector i, so replies must also come in the order of the
    // requests.
    ASSERT_EQ(replies.size(), run.size());
    for (size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(0, memcmp(replies[i].data.data(), disc.data() + i * RAW_SECTOR_BYTES,
                            RAW_SECTOR_BYTES))
            << "sector " << i;

    const stats_result stats = peer_stats(peer, 5000);
    ASSERT_EQ(stats.status, PEER_OK);
    EXPECT_EQ(stats.stats.version, BANNER_MAJOR);
    EXPECT_EQ(stats.stats.uart_kind, 0);

    // The quit comes before the wait, so an exit with code 0 shows that the server ended by itself
    // when asked, not by a signal.
    EXPECT_EQ(peer_quit(peer, 5000), PEER_OK);
    const exit_result done = wait_server(server, 10000);
    EXPECT_TRUE(done.exited);
    EXPECT_EQ(done.code, 0);
    spawn_cleanup(server);
}

}  // namespace
