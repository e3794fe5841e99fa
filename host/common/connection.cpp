// connection.cpp — one connection to the server: a real serial device or a server spawned on a
// pseudo-terminal in its sandbox, with the line shaping, the trace file and the banner.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/connection.h"
#include "common/output.h"

namespace tool {

namespace {

// Brings a session up and takes it down again. open_session checks the options, opens the trace,
// sets the peer's faults and hooks, and only then attaches the peer to a device or a spawned
// server and looks for the banner. Whatever has been acquired is stored in the session as it goes,
// so an error return may leave it half open; close_session, which the destructor also calls,
// releases what is there. Errors come back as an exit code with a message in error.
constexpr int SPAWN_BANNER_MS = 5000;
constexpr int DEVICE_BANNER_MS = 0;  // a server on a real line has usually printed it long ago
constexpr int QUIT_WAIT_MS = 3000;
constexpr int DRAIN_QUIET_MS = 100;
constexpr int64_t DRAIN_MAX_US = 3000000;

// Starts from the device's current settings on each call, so a second try at another speed is
// independent of the first. On failure error is overwritten, not added to.
bool set_device_speed(int fd, speed_t speed, bool rtscts, std::string& error)
{
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0) {
        error = std::string("tcgetattr: ") + std::strerror(errno);
        return false;
    }
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD turns
    // the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    if (rtscts)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~tcflag_t(CRTSCTS);
    // One byte is enough for a read to return, with no timer between bytes.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = std::string("tcsetattr: ") + std::strerror(errno);
        return false;
    }
    // Some drivers accept the call but keep their old speed; read it back.
    termios check {};
    if (::tcgetattr(fd, &check) != 0 || ::cfgetospeed(&check) != speed) {
        error = "the driver did not take the speed";
        return false;
    }
    return true;
}

// Replies to an earlier host that went away mid-request may still be coming; they must not be
// taken for answers to this one. Waits until the line has been quiet for a moment.
void drain_stale_input(int fd)
{
    ::tcflush(fd, TCIOFLUSH);
    // The cap keeps a line that never falls quiet from holding the caller for good: the loop ends
    // after 100 ms of silence, or after about 3 s of steady input.
    int64_t give_up = peer_now_us() + DRAIN_MAX_US;
    uint8_t scrap[4096];
    while (peer_now_us() < give_up) {
        pollfd p = {fd, POLLIN, 0};
        if (peer_poll(&p, 1, int64_t(DRAIN_QUIET_MS) * 1000) <= 0)
            return;
        // The descriptor was opened non-blocking, so this cannot hang. The bytes are read before
        // the peer is attached and reach neither its trace nor its on_bytes hook.
        if (::read(fd, scrap, sizeof scrap) <= 0)
            return;
    }
}

const char* const DEVICES_HINT = "; kalvo-host devices lists the serial adapters plugged in";

// What kind of file a path is, for a --device that names something other than a serial line.
const char* file_kind(mode_t mode)
{
    // Character devices are ruled out before the call, and stat follows symbolic links, so neither
    // needs a case here.
    return S_ISREG(mode) ? "a regular file" : S_ISDIR(mode) ? "a directory" : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket" : S_ISBLK(mode) ? "a block device" : "not a terminal";
}

// Until s.device_fd is set, each error path has to close fd itself; from then on the session owns
// it and close_session does so.
int open_device(const tool_options& options, session& s, std::string& error)
{
    const std::string& path = options.device;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, because building the message may allocate and change errno, which is
        // tested again below.
        const int why = errno;
        error = path;
        error += ": ";
        error += std::strerror(why);
        if (why == ENOENT) {
            error += " (an adapter unplugged?)";
            error += DEVICES_HINT;
        }
        return EXIT_TRANSPORT;
    }
    if (!S_ISCHR(st.st_mode)) {
        error = path + " is " + file_kind(st.st_mode) + ", not a serial device" + DEVICES_HINT;
        return EXIT_TRANSPORT;
    }
    // O_NOCTTY keeps the line from becoming our controlling terminal, O_CLOEXEC keeps it out of
    // programs we execute, and O_NONBLOCK keeps open from waiting for a carrier.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        if (errno == EACCES)
            error += " (serial devices belong to the dialout group: sudo adduser $USER dialout, "
                     "then log in again)";
        return EXIT_TRANSPORT;
    }
    termios tio {};
    // A character device need not be a terminal: /dev/null passes the test above and fails here.
    if (::tcgetattr(fd, &tio) != 0) {
        error = path + " is a character device but no terminal (" + std::strerror(errno) +
                "), so not a serial line" + DEVICES_HINT;
        ::close(fd);
        return EXIT_TRANSPORT;
    }
    std::string why;
    // The faster speed is tried first. If both are refused, why holds the reason for the second.
    if (set_device_speed(fd, B3000000, options.rtscts, why)) {
        s.device_baud = 3000000;
    } else if (set_device_speed(fd, B2000000, options.rtscts, why)) {
        s.device_baud = 2000000;
    } else {
        error = path + ": the driver takes neither 3,000,000 nor 2,000,000 baud (" + why +
                "); the server talks at one of them";
        ::close(fd);
        return EXIT_TRANSPORT;
    }
    drain_stale_input(fd);
    s.device_fd = fd;
    if (!peer_attach(s.peer, fd, fd)) {
        error = path + ": cannot attach";
        return EXIT_TRANSPORT;
    }
    return EXIT_OK;
}

int spawn(const tool_options& options, session& s, std::string& error)
{
    spawn_options so;
    so.server_path = options.spawn;
    so.transport = SPAWN_PTY;
    spawn_result started = spawn_server(so);
    if (!started.ok) {
        error = "cannot start " + options.spawn + ": " + started.error;
        return EXIT_TRANSPORT;
    }
    // Handed to the session before attaching, so that a failed attach still leaves close_session a
    // server to reap.
    s.server = started.server;
    s.spawned = true;
    if (!peer_attach(s.peer, s.server.read_fd, s.server.write_fd)) {
        error = "cannot attach to the spawned server";
        return EXIT_TRANSPORT;
    }
    return EXIT_OK;
}

void attach_trace(const tool_options& options, session& s)
{
    FILE* file = s.trace_file;
    int64_t origin = peer_now_us();
    std::string path = options.trace_path;
    // The path and origin are captured by value, but file is a bare pointer: the hook must be
    // removed before the file is closed.
    s.peer.trace = [file, origin, path](const trace_record& record) {
        std::string line = format_trace(record, origin);
        if (std::fputs(line.c_str(), file) < 0 || std::fputc('\n', file) == EOF)
            note_write_error(path, errno);
    };
}

}  // namespace

// A server of another major protocol version speaks a protocol this tool would get wrong: it
// must not go on (docs/protocol.md), and says both numbers.
bool speaks_our_protocol(const banner_info& banner, std::string& error)
{
    // Only the major number decides; a different minor one is accepted.
    if (banner.major == BANNER_MAJOR)
        return true;
    error = "the server speaks protocol version " + std::to_string(banner.major) + " (its banner: KALVO" +
            std::to_string(banner.major) + " " + std::to_string(banner.minor) + banner.flow +
            "), this kalvo-host version " + std::to_string(BANNER_MAJOR) +
            "; use a kalvo-host made for the server's version";
    return false;
}

int open_session(const tool_options& options, session& s, std::string& error)
{
    // Equal means both were given or neither was, and both are usage errors.
    if (options.device.empty() == options.spawn.empty()) {
        error = "give exactly one of --device PATH and --spawn SERVER";
        return EXIT_USAGE;
    }
    if (!options.trace_path.empty()) {
        s.trace_file = std::fopen(options.trace_path.c_str(), "w");
        if (!s.trace_file) {
            error = options.trace_path + ": " + std::strerror(errno);
            return EXIT_USAGE;
        }
        s.trace_path = options.trace_path;
    }
    s.quit_at_close = options.quit;
    s.peer.baud = options.baud;
    s.peer.seed = options.seed;
    s.peer.faults.drop = options.drop;
    s.peer.faults.corrupt = options.corrupt;
    if (s.trace_file)
        attach_trace(options, s);
    s.line_name = options.spawn.empty() ? options.device : "the spawned server's pseudo-terminal";
    // The hook keeps a pointer into the session, which stays valid because a session cannot be
    // copied or moved.
    heard_bytes* heard = &s.heard;
    s.peer.on_bytes = [heard](const uint8_t* bytes, size_t length) {
        if (heard->count == 0)
            heard->first_us = peer_now_us();
        heard->count += length;
        // With 30 bytes kept and 40 arriving, room is 18, so first fills up to 48; last grows to
        // 70 and loses its oldest 22.
        const size_t room = heard_bytes::KEPT - std::min(heard_bytes::KEPT, heard->first.size());
        heard->first.append(reinterpret_cast<const char*>(bytes), std::min(room, length));
        heard->last.append(reinterpret_cast<const char*>(bytes), length);
        if (heard->last.size() > heard_bytes::KEPT)
            heard->last.erase(0, heard->last.size() - heard_bytes::KEPT);
    };
    int code = options.spawn.empty() ? open_device(options, s, error) : spawn(options, s, error);
    if (code != EXIT_OK)
        return code;

    // A negative option means the default for the kind of connection. Zero skips the wait, and
    // have_banner then stays false.
    int banner_ms = options.banner_ms >= 0 ? options.banner_ms
                    : s.spawned            ? SPAWN_BANNER_MS
                                           : DEVICE_BANNER_MS;
    if (banner_ms > 0) {
        banner_result banner = peer_wait_banner(s.peer, banner_ms);
        if (banner.status == PEER_OK) {
            s.have_banner = true;
            s.banner = banner.banner;
            if (!speaks_our_protocol(s.banner, error))
                return EXIT_TRANSPORT;
        } else if (s.spawned) {
            error = std::string("no banner from the server: ") + peer_status_name(banner.status);
            return EXIT_TRANSPORT;
        }
    }
    return EXIT_OK;
}

// The quit goes out while the line is still open, so it must precede the closing of the
// descriptor. Each step resets its field, which makes a second call harmless, such as the
// destructor's after an explicit close.
void close_session(session& s)
{
    // A server on a real line serves the next host after this one, unless told to quit.
    if (s.peer.internal && (s.spawned || (s.device_fd >= 0 && s.quit_at_close)))
        peer_quit(s.peer, QUIT_WAIT_MS);
    if (s.spawned) {
        wait_server(s.server, QUIT_WAIT_MS);  // then cleanup kills it if the quit went unheard
        spawn_cleanup(s.server);
        s.spawned = false;
    }
    if (s.device_fd >= 0) {
        ::close(s.device_fd);
        s.device_fd = -1;
    }
    if (s.trace_file) {
        s.peer.trace = nullptr;
        // Output is buffered, so a full disk may show only here.
        if (std::fclose(s.trace_file) != 0)
            note_write_error(s.trace_path, errno);
        s.trace_file = nullptr;
    }
}

session::~session()
{
    close_session(*this);
}

// device_baud stays 0 for a spawned server, which leaves --baud; a device that fell back to
// 2,000,000 reports that, whatever --baud says.
uint32_t line_baud(const tool_options& options, const session& s)
{
    return s.device_baud ? s.device_baud : options.baud;
}
}  // namespace tool
