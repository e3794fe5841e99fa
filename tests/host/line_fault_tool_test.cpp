// One fault on the line between kalvo-host and the real server: a sector request lost or damaged
// on the way, a byte of a sector reply lost or doubled. Whatever the window and wherever the
// fault, the copy kalvo-host writes is the disc's, byte for byte, or it exits non-zero.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
#include "host/spawn.h"
#include "test_support.h"
#include "tool_env.h"

using namespace host_test;

namespace {

enum class line_fault { drop_request, flip_request, drop_reply_byte, double_reply_byte };

const char* fault_name(line_fault f)
{
    switch (f) {
    case line_fault::drop_request: return "request lost";
    case line_fault::flip_request: return "request damaged";
    case line_fault::drop_reply_byte: return "reply byte lost";
    case line_fault::double_reply_byte: return "reply byte doubled";
    }
    return "?";
}

struct fault_plan {
    line_fault fault = line_fault::drop_request;
    int unit = 1;      // the unit-th sector request, or sector reply, of the session (from 1)
    size_t byte = 0;   // of the reply
};

bool is_sector_request(uint8_t type) { return type == MSG_READ_SECTOR || type == MSG_CHECKED_READ; }

bool starts_sector_reply(uint8_t b)
{
    return b == SECTOR_STATUS_DATA || b == SECTOR_STATUS_AUDIO || b == CHECKED_STATUS_DATA ||
           b == CHECKED_STATUS_AUDIO;
}

// A relay between the tool's terminal and a server spawned in its sandbox that applies one fault.
// The host's frames are found by their sync byte and length, the server's units by the C codec's
// parser, which follows the stream as the server wrote it.
class faulty_line {
public:
    faulty_line(const std::string& server_path, fault_plan plan) : plan_(plan)
    {
        parser_buffer_.resize(KALVO_PARSER_BUFFER);
        kalvo_parser_init(&parser_, parser_buffer_.data(), parser_buffer_.size());
        spawn_options options;
        options.server_path = server_path;
        spawn_result started = spawn_server(options);
        if (!started.ok) {
            error = started.error;
            return;
        }
        server_ = started.server;
        if (!wait_for_banner(server_.read_fd)) {
            error = "no banner";
            return;
        }
        ::usleep(50000);  // the server drops its input once more after it switched speed
        relay_ = std::thread([this] { run(); });
    }
    ~faulty_line()
    {
        stop_ = true;
        if (relay_.joinable())
            relay_.join();
        spawn_cleanup(server_);
    }

    terminal_line line;
    std::string error;
    std::atomic<bool> applied{false};

private:
    void run()
    {
        uint8_t buffer[8192];
        while (!stop_) {
            pollfd fds[2] = {{line.master, POLLIN, 0}, {server_.read_fd, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::read(line.master, buffer, sizeof buffer);
                if (n > 0)
                    to_server(buffer, size_t(n));
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(server_.read_fd, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                to_host(buffer, size_t(n));
            }
        }
    }

    void to_server(const uint8_t* bytes, size_t n)
    {
        inbound_.insert(inbound_.end(), bytes, bytes + n);
        std::vector<uint8_t> out;
        size_t at = 0;
        while (at < inbound_.size()) {
            kalvo_frame frame;
            const kalvo_frame_status status = kalvo_decode_frame(inbound_.data() + at, inbound_.size() - at, &frame);
            if (status == KALVO_FRAME_INCOMPLETE)
                break;
            if (status != KALVO_FRAME_OK) {
                out.push_back(inbound_[at++]);
                continue;
            }
            std::vector<uint8_t> whole(inbound_.begin() + long(at), inbound_.begin() + long(at + frame.size));
            at += frame.size;
            if (is_sector_request(frame.type) && ++requests_ == plan_.unit) {
                if (plan_.fault == line_fault::drop_request) {
                    applied = true;
                    continue;
                }
                if (plan_.fault == line_fault::flip_request) {
                    whole[5] ^= 0x10;  // in the sector number
                    applied = true;
                }
            }
            out.insert(out.end(), whole.begin(), whole.end());
        }
        inbound_.erase(inbound_.begin(), inbound_.begin() + long(at));
        write_all(server_.write_fd, out.data(), out.size());
    }

    void to_host(const uint8_t* bytes, size_t n)
    {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = bytes[i];
            const size_t offset = parser_.fill;
            if (offset == 0) {
                in_reply_ = starts_sector_reply(b);
                replies_ += in_reply_;
            }
            kalvo_unit unit;
            kalvo_parser_feed(&parser_, &b, 1, &unit);
            if (parser_.error != KALVO_PARSE_OK)
                kalvo_parser_reset(&parser_);
            const bool here = in_reply_ && replies_ == plan_.unit && offset == plan_.byte;
            if (here && plan_.fault == line_fault::drop_reply_byte) {
                applied = true;
                continue;
            }
            out.push_back(b);
            if (here && plan_.fault == line_fault::double_reply_byte) {
                out.push_back(b);
                applied = true;
            }
        }
        write_all(line.master, out.data(), out.size());
    }

    fault_plan plan_;
    spawned_server server_;
    std::thread relay_;
    std::atomic<bool> stop_{false};
    std::vector<uint8_t> inbound_;
    int requests_ = 0;
    int replies_ = 0;
    bool in_reply_ = false;
    std::vector<uint8_t> parser_buffer_;
    kalvo_parser parser_{};
};

struct fault_run {
    int code = -1;
    std::string out;
    bool applied = false;
};

fault_run run_through(const tool_env& e, const fault_plan& plan, const std::string& arguments)
{
    fault_run r;
    faulty_line relay(e.server, plan);
    EXPECT_EQ(relay.error, "");
    if (!relay.error.empty())
        return r;
    r.code = run_command(shell_quote(e.host) + " --quiet --quit --timeout-ms 1000 --device " +
                             shell_quote(relay.line.slave) + " " + arguments,
                         &r.out);
    r.applied = relay.applied;
    return r;
}

class OneFaultOnTheLine : public testing::TestWithParam<int> {};

// The documents' two-track disc (a data track of 20 sectors, an audio track of 10): the faults
// come before the window ever filled, and on the audio track, whose replies nothing but the
// protocol can check. The line runs as if at 3,000,000 baud, so a bigger disc would take seconds
// at window 1.
TEST_P(OneFaultOnTheLine, ReadWritesAnExactCopyOrFails)
{
    REQUIRE_TOOL_ENV(e);
    if (const std::string gap = line_speed_gap(B3000000); !gap.empty())
        GTEST_SKIP() << "kalvo-host --device sets 3,000,000 baud on its terminal: " << gap;
    if (!have_chdman())
        GTEST_SKIP() << "needs chdman";
    const int window = GetParam();
    const std::string tiny = KALVO_TINY_CHD;
    scratch_dir source;
    std::string out;
    ASSERT_EQ(run_command("chdman extractcd -f -i" + quoted({tiny, "-o", source / "x.cue", "-ob", source / "x.bin"}),
                          &out),
              0)
        << out;
    const std::string disc = read_file(source / "x.bin");
    const fault_plan plans[] = {
        {line_fault::drop_request, 3, 0},         {line_fault::drop_request, 24, 0},
        {line_fault::flip_request, 2, 0},         {line_fault::flip_request, 25, 0},
        {line_fault::drop_reply_byte, 3, 0},      {line_fault::drop_reply_byte, 24, 1200},
        {line_fault::double_reply_byte, 2, 2361}, {line_fault::double_reply_byte, 25, 700},
    };
    for (const fault_plan& plan : plans) {
        SCOPED_TRACE(std::string(fault_name(plan.fault)) + " at unit " + std::to_string(plan.unit) +
                     " byte " + std::to_string(plan.byte) + ", window " + std::to_string(window));
        scratch_dir dir;
        fault_run r = run_through(e, plan,
                                  "--window " + std::to_string(window) + " read" +
                                      quoted({tiny, "--out", dir / "copy.bin", "--cue", dir / "copy.cue"}));
        EXPECT_TRUE(r.applied) << "the fault never came";
        // One fault is always got over; a copy is the disc's, else there is none.
        EXPECT_EQ(r.code, 0) << r.out;
        if (file_exists(dir / "copy.bin"))
            EXPECT_TRUE(read_file(dir / "copy.bin") == disc) << "a wrong copy: " << r.out;
        else
            EXPECT_NE(r.code, 0) << "exit 0 without a copy";
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, OneFaultOnTheLine, testing::Values(1, 2, 4, 7),
                         [](const auto& info) { return "window" + std::to_string(info.param); });

// verify and bench take the same way to their replies, here in the middle of a bigger disc.
TEST(OneFaultOnTheLine, VerifyAndBenchKeepOnlyProvenReplies)
{
    REQUIRE_TOOL_ENV(e);
    if (const std::string gap = line_speed_gap(B3000000); !gap.empty())
        GTEST_SKIP() << "kalvo-host --device sets 3,000,000 baud on its terminal: " << gap;
    const std::string iso = e.image("iso.chd");
    struct {
        fault_plan plan;
        std::string args;
        const char* says;
    } cases[] = {
        {{line_fault::drop_request, 200, 0}, "verify" + quoted({iso, e.file("iso.cue")}), "OK: "},
        {{line_fault::double_reply_byte, 300, 5}, "verify" + quoted({iso, e.file("iso.cue")}) + " --random 200",
         "OK: "},
        {{line_fault::drop_request, 1100, 0}, "bench" + quoted({iso}) + " --random 300", "random"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + ": " + fault_name(c.plan.fault));
        fault_run r = run_through(e, c.plan, "--window 4 " + c.args);
        EXPECT_TRUE(r.applied) << "the fault never came";
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

}  // namespace
