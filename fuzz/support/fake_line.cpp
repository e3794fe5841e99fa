// fake_line.cpp — see fake_line.h. The marker is an outbound frame of a type the server never
// sends, written with the server's own send_frame, so it lands behind everything else.

#include "fake_line.h"

#include "link/link.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint8_t MARKER_TYPE = 'T';  // a frame letter the parser knows; told apart by its length
constexpr size_t MARKER_LENGTH = 1000;

std::mutex guard;
std::condition_variable synced;
unit_handler current;
uint64_t markers_seen = 0;
int read_end = -1;

bool is_marker(const peer_unit& unit)
{
    return unit.kind == UNIT_FRAME && unit.type == MARKER_TYPE && unit.payload.size() == MARKER_LENGTH &&
           unit.payload[0] == 0xEE && unit.payload[MARKER_LENGTH - 1] == 0xEE;
}

void run_reader()
{
    unit_parser parser;
    std::vector<uint8_t> buffer(1 << 16);
    std::vector<peer_unit> units;
    for (;;) {
        ssize_t n = read(read_end, buffer.data(), buffer.size());
        // libFuzzer's timeout alarm is a process signal, and any thread may take it.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::abort();
        units.clear();
        if (!parse_units(parser, buffer.data(), size_t(n), units, 0)) {
            std::fprintf(stderr, "fake line: %s\n", parser.error.c_str());
            std::abort();
        }
        for (const peer_unit& unit : units) {
            std::unique_lock<std::mutex> hold(guard);
            if (is_marker(unit)) {
                ++markers_seen;
                synced.notify_all();
                continue;
            }
            unit_handler handler = current;
            hold.unlock();
            if (handler)
                handler(unit);
        }
    }
}

}  // namespace

void fake_line_start(unit_handler handler)
{
    std::lock_guard<std::mutex> hold(guard);
    current = std::move(handler);
    if (read_end >= 0)
        return;
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], 1) < 0)
        std::abort();
    close(fds[1]);
    read_end = fds[0];
    std::thread(run_reader).detach();
    // The server's threads wait on static condition variables for ever; glibc's destroy waits
    // for its waiters, so the static destructors after libFuzzer's exit would never end (the
    // server itself ends with _exit for the same reason). Registered after those variables were
    // made, this runs before their destructors.
    std::atexit([] { _exit(0); });
}

void fake_line_sync()
{
    std::vector<uint8_t> marker(MARKER_LENGTH, 0xEE);
    uint64_t target;
    {
        std::lock_guard<std::mutex> hold(guard);
        target = markers_seen + 1;
    }
    send_frame(MARKER_TYPE, marker.data(), marker.size());
    std::unique_lock<std::mutex> hold(guard);
    synced.wait(hold, [&] { return markers_seen >= target; });
}
