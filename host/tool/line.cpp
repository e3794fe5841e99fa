// line.cpp — kalvo-host line: a serial line between a host under test and the far end (the real
// server started by --spawn, a script that starts check-host, or a board on --device).
//
// Each direction carries at most what a line of --baud would (8N1, 10 bits a byte), each byte
// handed on once it would have crossed, and its sender read only a little ahead of the wire, so
// one that writes ahead waits on its full pipe or terminal as it would on a UART's, and its peer
// sees the line's pace. --drop and --corrupt lose or damage the host's file-data frames, as the other
// commands do for kalvo-host's own answers. The host is HOST-COMMAND, started with the line on
// its standard input and output, or without one whoever started kalvo-host (its standard input
// and output are then the host's end).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "host/line_pacing.h"
#include "host/peer_clock.h"
#include "host/peer_faults.h"
#include "kalvo_wire.h"
#include "common/connection.h"
#include "common/options.h"
#include "tool/commands.h"

namespace tool {

namespace {

constexpr size_t CHUNK = 65536;
// A UART-sized buffer in the host's pipes, so that what the host writes waits on the line, not
// in 64 KiB of pipe, and a file request reaches it behind little else.
constexpr int HOST_PIPE_BYTES = 4096;
constexpr int END_WAIT_MS = 5000;  // for the host after the far end has gone, and the reverse

// One direction of the line. Bytes read from the sender cross the wire one after the other, each
// a byte's line time after the one before it or after it was read, whichever is later; only then
// are they handed on. The sender is read no further ahead than WIRE_LEAD_US of line time, so
// behind that it waits on its pipe or terminal as it would on a UART's small buffer.
struct wire {
    int from = -1, to = -1;
    std::vector<uint8_t> crossing;  // read, still on the wire
    int64_t wire_end_us = 0;        // when the last of them has crossed
    std::vector<uint8_t> framing;   // the host's bytes not yet known to be whole frames (faults)
    std::vector<uint8_t> out;       // across, not yet written to the receiver
    bool closed = false;            // the sender has ended
    uint64_t carried = 0;
};

constexpr int64_t WIRE_LEAD_US = 2000;  // 600 bytes at 3,000,000 baud
constexpr size_t WRITE_BATCH = 64;       // bytes gathered before a write while more are coming

struct line_state {
    uint32_t baud = 0;
    peer_faults faults;
    std::mt19937_64 rng;
    wire to_far, to_host;
    uint64_t dropped = 0, damaged = 0;
};

bool faults_on(const line_state& l) { return l.faults.drop > 0 || l.faults.corrupt > 0; }

double byte_us(const line_state& l) { return line_us(1, l.baud); }

// Moves whole frames from framing to out, each file-data frame through the fault draws; bytes
// that start no frame pass as they are, as a line carries them.
void pass_frames(line_state& l, wire& w, bool flush)
{
    size_t at = 0;
    while (at < w.framing.size()) {
        kalvo_frame frame;
        const kalvo_frame_status status = kalvo_decode_frame(w.framing.data() + at, w.framing.size() - at, &frame);
        if (status == KALVO_FRAME_INCOMPLETE && !flush)
            break;
        size_t n = 1;
        if (status == KALVO_FRAME_OK || status == KALVO_FRAME_BAD_CHECKSUM)
            n = frame.size;
        uint8_t* bytes = w.framing.data() + at;
        fault_outcome fate = FAULT_NONE;
        if (status == KALVO_FRAME_OK && frame.type == KALVO_MSG_FILE_DATA)
            fate = apply_faults(l.faults, l.rng, bytes, n);
        l.dropped += fate == FAULT_DROPPED;
        l.damaged += fate == FAULT_CORRUPT;
        if (fate != FAULT_DROPPED)
            w.out.insert(w.out.end(), bytes, bytes + n);
        at += n;
    }
    w.framing.erase(w.framing.begin(), w.framing.begin() + long(at));
}

// Bytes on the wire that have crossed by now.
size_t crossed(const line_state& l, const wire& w, int64_t now)
{
    if (!l.baud || now >= w.wire_end_us)
        return w.crossing.size();
    const size_t still = size_t(double(w.wire_end_us - now) / byte_us(l)) + 1;
    return still >= w.crossing.size() ? 0 : w.crossing.size() - still;
}

void hand_on(line_state& l, wire& w, bool host_side, int64_t now)
{
    const size_t n = crossed(l, w, now);
    if (n == 0)
        return;
    std::vector<uint8_t>& into = host_side && faults_on(l) ? w.framing : w.out;
    into.insert(into.end(), w.crossing.begin(), w.crossing.begin() + long(n));
    w.crossing.erase(w.crossing.begin(), w.crossing.begin() + long(n));
    if (&into == &w.framing)
        pass_frames(l, w, false);
}

// How many bytes the sender may be read for now: as far as the wire's lead allows.
size_t may_read(const line_state& l, const wire& w, int64_t now)
{
    if (!l.baud)
        return CHUNK;
    const int64_t ahead = std::max<int64_t>(0, w.wire_end_us - now);
    if (ahead >= WIRE_LEAD_US)
        return 0;
    return std::max<size_t>(1, size_t(double(WIRE_LEAD_US - ahead) / byte_us(l)));
}

void take_in(line_state& l, wire& w, size_t n, int64_t now)
{
    static std::vector<uint8_t> buffer(CHUNK);
    const ssize_t r = ::read(w.from, buffer.data(), std::min(n, CHUNK));
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (r <= 0) {  // end of file, or EIO from a terminal whose other side has gone
        w.closed = true;
        return;
    }
    w.carried += size_t(r);
    w.crossing.insert(w.crossing.end(), buffer.begin(), buffer.begin() + r);
    if (l.baud)
        w.wire_end_us = std::max(w.wire_end_us, now) + int64_t(double(r) * byte_us(l));
}

bool give_out(wire& w)
{
    const ssize_t r = ::write(w.to, w.out.data(), w.out.size());
    if (r < 0)
        return errno == EAGAIN || errno == EINTR;
    w.out.erase(w.out.begin(), w.out.begin() + r);
    return true;
}

struct host_process {
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
};

bool reap(host_process& h, bool block)
{
    if (h.pid < 0 || h.ended)
        return true;
    if (::waitpid(h.pid, &h.status, block ? 0 : WNOHANG) == h.pid)
        h.ended = true;
    return h.ended;
}

// Starts the host with the line's ends as its standard input and output; their other ends are
// returned in host_in (we write) and host_out (we read).
bool start_host(const std::vector<std::string>& command, host_process& h, int& host_in, int& host_out,
                std::string& error)
{
    int to_host[2], from_host[2];
    if (::pipe2(to_host, O_CLOEXEC) != 0 || ::pipe2(from_host, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    for (int fd : {to_host[1], from_host[0]})
        ::fcntl(fd, F_SETPIPE_SZ, HOST_PIPE_BYTES);
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    h.pid = ::fork();
    if (h.pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        if (::dup2(to_host[0], STDIN_FILENO) >= 0 && ::dup2(from_host[1], STDOUT_FILENO) >= 0)
            ::execvp(argv[0], argv.data());
        const int e = errno;
        ssize_t ignored = ::write(report[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(to_host[0]);
    ::close(from_host[1]);
    int e = 0;
    const bool failed = h.pid < 0 || ::read(report[0], &e, sizeof e) == ssize_t(sizeof e);
    ::close(report[0]);
    if (failed) {
        error = "cannot start " + command[0] + ": " + std::strerror(h.pid < 0 ? errno : e);
        ::close(to_host[1]);
        ::close(from_host[0]);
        if (h.pid > 0)
            reap(h, true);
        return false;
    }
    host_in = to_host[1];
    host_out = from_host[0];
    return true;
}

// Until the host has ended and what it sent is through, or the far end has gone.
void relay(line_state& l, host_process& h)
{
    int64_t far_gone_us = 0;
    for (;;) {
        reap(h, false);
        const int64_t now = peer_now_us();
        hand_on(l, l.to_far, true, now);
        hand_on(l, l.to_host, false, now);
        if (l.to_far.closed && l.to_far.crossing.empty() && !l.to_far.framing.empty())
            pass_frames(l, l.to_far, true);
        const bool host_done = (h.pid < 0 || h.ended) && l.to_far.closed && l.to_far.crossing.empty() &&
                               l.to_far.framing.empty() && l.to_far.out.empty();
        if (host_done)
            return;
        if (l.to_host.closed && l.to_host.crossing.empty() && l.to_host.out.empty()) {
            // The far end has gone: the host gets its end of file and a moment to finish.
            if (l.to_host.to >= 0 && h.pid >= 0) {
                ::close(l.to_host.to);
                l.to_host.to = -1;
            }
            if (!far_gone_us)
                far_gone_us = now;
            if (h.pid < 0 || h.ended || now - far_gone_us > int64_t(END_WAIT_MS) * 1000)
                return;
        }

        pollfd fds[4]{};
        wire* slots[4]{};
        size_t reads[4]{};
        nfds_t count = 0;
        int64_t wait_us = 100000;  // and look at the host process again
        for (wire* w : {&l.to_far, &l.to_host}) {
            if (!w->closed) {
                const size_t n = may_read(l, *w, now);
                if (n > 0) {
                    fds[count] = {w->from, POLLIN, 0};
                    slots[count] = w;
                    reads[count++] = n;
                } else {
                    wait_us = std::min(wait_us, w->wire_end_us - WIRE_LEAD_US / 2 - now);
                }
            }
            if (!w->out.empty() && w->to >= 0) {
                fds[count] = {w->to, POLLOUT, 0};
                slots[count] = w;
                reads[count++] = 0;
            }
            if (!w->crossing.empty()) {
                // Wake when a batch has crossed, or the last of them.
                const size_t batch = std::min(w->crossing.size(), WRITE_BATCH);
                const int64_t at = w->wire_end_us -
                                   int64_t(double(w->crossing.size() - batch) * byte_us(l));
                wait_us = std::min(wait_us, at - now);
            }
        }
        if (peer_poll(fds, count, std::max<int64_t>(0, wait_us)) < 0 && errno != EINTR)
            return;
        const int64_t after = peer_now_us();
        for (nfds_t k = 0; k < count; ++k) {
            if (!(fds[k].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)))
                continue;
            if (reads[k]) {
                take_in(l, *slots[k], reads[k], after);
            } else if (!give_out(*slots[k])) {
                slots[k]->out.clear();  // the receiver has gone: nothing more reaches it
                slots[k]->to = -1;
                slots[k]->closed = true;
            }
        }
    }
}

int host_exit_code(const host_process& h)
{
    if (!h.ended)
        return EXIT_TRANSPORT;
    if (WIFEXITED(h.status))
        return WEXITSTATUS(h.status);
    return 128 + WTERMSIG(h.status);
}

}  // namespace

int run_line(const tool_options& options, const line_options& lo)
{
    if (options.json || options.stats || options.stats_watch > 0 || !options.trace_path.empty()) {
        std::fprintf(stderr, "kalvo-host: line carries bytes only: --json, --stats, --stats-watch "
                             "and --trace are for the other commands\n");
        return EXIT_USAGE;
    }
    // A host or server that closes its end must not end the line before it has told its story.
    ::signal(SIGPIPE, SIG_IGN);
    tool_options far_options = options;
    far_options.banner_ms = 0;  // the banner is the host's to see
    session far;
    std::string error;
    int code = open_session(far_options, far, error);
    if (code != EXIT_OK) {
        std::fprintf(stderr, "kalvo-host: %s\n", error.c_str());
        return code;
    }
    line_state l;
    l.baud = options.baud;
    l.faults.drop = options.drop;
    l.faults.corrupt = options.corrupt;
    l.rng.seed(options.seed);
    host_process h;
    int host_in = STDOUT_FILENO, host_out = STDIN_FILENO;
    if (!lo.command.empty() && !start_host(lo.command, h, host_in, host_out, error)) {
        std::fprintf(stderr, "kalvo-host: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    for (int fd : {host_in, host_out, far.peer.read_fd, far.peer.write_fd})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    l.to_far.from = host_out;
    l.to_far.to = far.peer.write_fd;
    l.to_host.from = far.peer.read_fd;
    l.to_host.to = host_in;
    const int64_t began = peer_now_us();
    relay(l, h);
    if (h.pid >= 0 && !reap(h, false)) {
        ::kill(h.pid, SIGTERM);
        reap(h, true);
    }
    if (far.spawned) {
        // The host has had its say: the line hangs up, which ends a server (and a checker, which
        // then writes its report) on its own; a quit is not sent for the host.
        ::close(far.server.read_fd);
        if (far.server.write_fd != far.server.read_fd)
            ::close(far.server.write_fd);
        far.server.read_fd = far.server.write_fd = -1;
        if (!wait_server(far.server, END_WAIT_MS).exited)
            signal_server(far.server, SIGTERM);
        spawn_cleanup(far.server);
        far.spawned = false;
    }
    close_session(far);
    const double seconds = double(peer_now_us() - began) / 1e6;
    std::fprintf(stderr,
                 "kalvo-host: line: %llu bytes to the server, %llu to the host in %.1f s%s%s; "
                 "%llu file-data frames dropped, %llu damaged\n",
                 (unsigned long long)l.to_far.carried, (unsigned long long)l.to_host.carried, seconds,
                 l.baud ? ", paced at " : ", unpaced",
                 l.baud ? (std::to_string(l.baud) + " baud").c_str() : "",
                 (unsigned long long)l.dropped, (unsigned long long)l.damaged);
    if (lo.command.empty())
        return EXIT_OK;
    return host_exit_code(h);
}

}  // namespace tool
