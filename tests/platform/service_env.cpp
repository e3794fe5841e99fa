// service_env.cpp — a service manager's side of a server's journal and notifications.

#include "service_env.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace board_test {

namespace {

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Resetting to -1 makes a second call do nothing: journal_write is closed by launched() and again
// by the destructor, and by then its number could belong to another file.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

service_env::~service_env()
{
    close_fd(journal_read);
    close_fd(journal_write);
    close_fd(notify_fd);
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

// Each descriptor goes into its member as soon as it exists, so after a failure halfway the
// destructor still releases what was made.
bool service_env::make(std::string& reason)
{
    char dir_template[] = "/tmp/kalvo-service-XXXXXX";
    if (!mkdtemp(dir_template)) {
        reason = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    dir = dir_template;
    // Whoever runs the server (nobody, in a user namespace) writes here, as systemd's server does.
    chmod(dir.c_str(), 0777);
    // The umask can strip bits from the mode given to mkdir, so chmod sets them again.
    if (mkdir(runtime_dir().c_str(), 0777) != 0 || chmod(runtime_dir().c_str(), 0777) != 0) {
        reason = "cannot make the runtime directory";
        return false;
    }
    int ends[2];
    // Close-on-exec keeps stray copies of the writing end out of programs the test starts; one
    // left open would hold back the end of file that journal_lines waits for.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        reason = std::string("pipe: ") + strerror(errno);
        return false;
    }
    journal_read = ends[0];
    journal_write = ends[1];
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/notify";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (notify_fd < 0 || bind(notify_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0777) != 0) {
        reason = std::string("notification socket: ") + strerror(errno);
        return false;
    }
    return true;
}

// Call after make and before launched, while journal_write is still open: the device and inode
// pair that names the stream is read from it.
void service_env::apply(board_options& options, const std::vector<std::string>& extra) const
{
    struct stat st {};
    fstat(journal_write, &st);
    options.stderr_fd = journal_write;
    if (journal)
        options.env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                              std::to_string(st.st_ino));
    if (notify)
        options.env.push_back("NOTIFY_SOCKET=" + dir + "/notify");
    options.env.push_back("RUNTIME_DIRECTORY=" + runtime_dir());
    options.env.insert(options.env.end(), extra.begin(), extra.end());
}

void service_env::launched() { close_fd(journal_write); }

// Text gathers in journal_text across calls, and the lines are split from its beginning each time,
// so a later call returns the earlier lines too.
std::vector<std::string> service_env::journal_lines(int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        const int64_t left = deadline - now_ms();
        pollfd p{journal_read, POLLIN, 0};
        // Once the last writer is gone poll reports a hang-up even though only POLLIN was asked
        // for; read then returns 0 and the loop ends before the deadline.
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(journal_read, buffer, sizeof buffer);
        if (n <= 0)
            break;
        journal_text.append(buffer, size_t(n));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // A last piece without a newline is left out: "a\nb\nc" gives "a" and "b", while "c" stays in
    // journal_text.
    for (size_t end; (end = journal_text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(journal_text.substr(start, end - start));
    return lines;
}

// Matches are not consumed, so asking again for the same prefix succeeds at once, whatever the
// order of arrival.
bool service_env::wait_notification(const std::string& prefix, int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        for (const std::string& n : notifications)
            if (n.rfind(prefix, 0) == 0)
                return true;
        // What has come is read even when the time is up.
        const int64_t left = std::max<int64_t>(0, deadline - now_ms());
        pollfd p{notify_fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            return false;
        char buffer[4096];
        // A datagram socket returns one whole message per call, so a prefix may span "READY=1" and
        // the STATUS line sent with it.
        const ssize_t n = recv(notify_fd, buffer, sizeof buffer, 0);
        if (n > 0)
            notifications.emplace_back(buffer, size_t(n));
    }
}

std::string line_starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

}  // namespace board_test
