// service_env.h — what systemd gives a service, made by a test: standard error on a pipe named
// in $JOURNAL_STREAM (as the journal's stream socket is), a notification socket bound in a
// temporary directory for $NOTIFY_SOCKET, and a runtime directory for $RUNTIME_DIRECTORY.
#pragma once

#include "board.h"

#include <string>
#include <vector>

namespace board_test {

struct service_env {
    bool journal = true;    // $JOURNAL_STREAM names the pipe
    bool notify = true;     // $NOTIFY_SOCKET names the socket
    std::string dir;        // the socket and "run", the runtime directory
    int journal_read = -1;  // the pipe's ends
    int journal_write = -1;
    int notify_fd = -1;
    std::string journal_text;                // read so far
    std::vector<std::string> notifications;  // received so far, in order

    service_env() = default;
    service_env(const service_env&) = delete;
    service_env& operator=(const service_env&) = delete;
    ~service_env();

    // Makes the pipe, socket and directory; false with reason.
    bool make(std::string& reason);
    // Gives them to a board's server; extra entries ("KALVO_LOG=1") are added as they are.
    void apply(board_options& options, const std::vector<std::string>& extra = {}) const;
    // After the launch: the test's copy of the pipe's writing end goes, so that the reading end
    // ends with the server.
    void launched();

    std::string runtime_dir() const { return dir + "/run"; }

    // The journal's lines once the server has ended (read to end of file, for at most
    // timeout_ms).
    std::vector<std::string> journal_lines(int timeout_ms);
    // Waits up to timeout_ms for a notification that starts with prefix; true when one came.
    bool wait_notification(const std::string& prefix, int timeout_ms);
};

// The first line that starts with prefix, or "".
std::string line_starting(const std::vector<std::string>& lines, const std::string& prefix);

}  // namespace board_test
