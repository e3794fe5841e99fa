// The recorded session of docs/vectors replayed against the real server over a pseudo-terminal:
// the host's frames go out as the file holds them, byte for byte, and every unit the server
// sends must be the recorded one (up to the bytes a statistics reply measures). In the
// exchanges whose file requests are exact, each request must be the recorded one, in order,
// and is answered with the recorded frames; elsewhere, where prefetch timing decides how a
// hunk is asked for, requests are answered as any host answers them. A re-request of the tail
// of a range already asked for is answered too, as a host must, without being compared.

#include "e2e_support.h"
#include "vector_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

using bytes = std::vector<uint8_t>;

constexpr int QUIET_MS = 400;

bytes unit_bytes(const peer_unit& u)
{
    bytes out;
    if (u.kind == UNIT_FRAME)
        out = {u.type, uint8_t(u.payload.size()), uint8_t(u.payload.size() >> 8)};
    else if (u.kind == UNIT_SECTOR)
        out = {u.type};
    out.insert(out.end(), u.payload.begin(), u.payload.end());
    return out;
}

bool same_bytes(const vector_unit& want, const bytes& got)
{
    if (got.size() != want.bytes.size())
        return false;
    const size_t fixed = std::min(want.varies_from, got.size());
    return std::memcmp(got.data(), want.bytes.data(), fixed) == 0;
}

class VectorReplay : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(load_vector_session(vectors_dir() + "/session.json", session, error)) << error;
        std::ifstream in(vectors_dir() + "/" + session.image, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_EQ(image.size(), session.image_size);
    }

    // The recorded answer to the request at units[i]: the file-data frames right behind it.
    void send_recorded_answer(const vector_exchange& x, size_t i)
    {
        for (size_t k = i + 1; k < x.units.size() && x.units[k].from_host && x.units[k].type == MSG_FILE_DATA; ++k)
            peer_send_raw(disc.peer, x.units[k].bytes);
    }

    void send_live_answer(const file_range& range)
    {
        for (const file_range& piece : cut_file_range(range, image.size()))
            peer_send_raw(disc.peer, encode_file_data(piece.offset, image.data() + piece.offset, piece.length));
    }

    // A file request in exchange x: the next recorded one when they are exact, else any range
    // of the file.
    void take_request(const vector_exchange& x, const peer_unit& u, size_t& next_request, file_range& last)
    {
        file_range range;
        ASSERT_TRUE(decode_file_request(u.payload, range));
        ASSERT_LE(uint64_t(range.offset) + range.length, image.size()) << "a request past the file's end";
        const bool tail_again = range.offset >= last.offset && range.offset + range.length == last.offset + last.length;
        if (!x.exact_requests || (tail_again && last.length > 0)) {
            send_live_answer(range);
            return;
        }
        while (next_request < x.units.size() && (x.units[next_request].from_host || x.units[next_request].type != MSG_FILE_REQUEST))
            ++next_request;
        ASSERT_LT(next_request, x.units.size()) << "an extra file request " << range.offset << "+" << range.length;
        ASSERT_EQ(unit_bytes(u), x.units[next_request].bytes) << "file request " << x.units[next_request].meaning.dump();
        send_recorded_answer(x, next_request++);
        last = range;
    }

    void replay(const vector_exchange& x)
    {
        for (const vector_unit& u : x.units)
            if (u.from_host && u.type != MSG_FILE_DATA)
                peer_send_raw(disc.peer, u.bytes);
        std::vector<const vector_unit*> expected;
        for (const vector_unit& u : x.units)
            if (!u.from_host && !(u.unit == "frame" && u.type == MSG_FILE_REQUEST))
                expected.push_back(&u);
        size_t next_unit = 0, next_request = 0;
        file_range last{};
        for (;;) {
            peer_unit u;
            const bool waiting = next_unit < expected.size();
            const peer_status status = peer_wait_unit(disc.peer, u, waiting ? REPLY_TIMEOUT_MS : QUIET_MS);
            // After the quit the server's end closes the line.
            if (!waiting && (status == PEER_TIMEOUT || status == PEER_CLOSED))
                break;
            ASSERT_EQ(status, PEER_OK) << peer_status_name(status) << " waiting for unit " << next_unit;
            if (u.kind == UNIT_FRAME && u.type == MSG_FILE_REQUEST) {
                ASSERT_NO_FATAL_FAILURE(take_request(x, u, next_request, last));
                continue;
            }
            ASSERT_TRUE(waiting) << "a unit after the exchange ended: " << char(u.type);
            EXPECT_TRUE(same_bytes(*expected[next_unit], unit_bytes(u)))
                << "unit " << next_unit << ": " << expected[next_unit]->meaning.dump();
            ++next_unit;
        }
        for (size_t k = next_request; x.exact_requests && k < x.units.size(); ++k) {
            EXPECT_FALSE(!x.units[k].from_host && x.units[k].type == MSG_FILE_REQUEST)
                << "a recorded request never came: " << x.units[k].meaning.dump();
        }
    }

    vector_session session;
    bytes image;
    served_disc disc;
};

TEST_F(VectorReplay, TheServerSendsAndTakesExactlyTheRecordedBytes)
{
    spawn_options options;
    options.server_path = std::getenv("KALVO_SERVER") ? std::getenv("KALVO_SERVER") : "";
    ASSERT_FALSE(options.server_path.empty()) << "KALVO_SERVER not set";
    spawn_result started = spawn_server(options);
    if (!started.ok)
        GTEST_SKIP() << "no sandbox for the server: " << started.error;
    disc.server = started.server;
    disc.peer.faults.silent = true;  // every answer is sent here
    disc.peer.report_file_requests = true;
    ASSERT_TRUE(peer_attach(disc.peer, disc.server.read_fd, disc.server.write_fd));

    for (const vector_exchange& x : session.exchanges) {
        SCOPED_TRACE("exchange " + x.name);
        ASSERT_NO_FATAL_FAILURE(replay(x));
    }
    ASSERT_EQ(session.exchanges.back().name, "quit");
    ASSERT_EQ(peer_drain_output(disc.peer, REPLY_TIMEOUT_MS), PEER_OK);
    const exit_result done = wait_server(disc.server, REPLY_TIMEOUT_MS);
    EXPECT_TRUE(done.exited);
    EXPECT_EQ(done.code, 0);
}

}  // namespace
