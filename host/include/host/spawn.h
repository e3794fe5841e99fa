// spawn.h — starting the real server where it cannot touch this machine.
//
// At start-up the server writes /proc/sys/kernel/printk and maps GPIO registers
// through /dev/mem or /dev/gpiomem. spawn_server therefore runs it in a private
// mount namespace (a new user namespace too when not root), with temporary
// files bound over those paths, and execs it only when every bind is in place.
// Its standard input and output are a new pseudo-terminal (the host keeps the
// master, raw) or a pair of pipes; its standard error is ours unless asked.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

enum spawn_transport : uint8_t { SPAWN_PTY, SPAWN_PIPES };

struct spawn_bind {
    std::string source;  // an existing file or directory
    std::string target;  // the path it covers inside the namespace
};

struct spawn_options {
    std::string server_path;          // the kalvo binary
    std::vector<std::string> args;    // argv[1..]
    // "NAME=value" entries set in the server's environment on top of ours
    // (a preloaded test shim reads its own). The variables by which a
    // service manager speaks to the server (JOURNAL_STREAM, NOTIFY_SOCKET,
    // RUNTIME_DIRECTORY) are never inherited, only given here; KALVO_LOG=1,
    // a person's own request for the server's lines, is.
    std::vector<std::string> env;
    // The server's standard error: this descriptor when not -1 (the caller
    // keeps it), or the line itself with stderr_on_line; else ours.
    int stderr_fd = -1;
    bool stderr_on_line = false;
    spawn_transport transport = SPAWN_PTY;
    std::vector<spawn_bind> binds;    // extra binds, made after the standard ones

    // A private /dev: a temporary directory holding dev_files plus binds of
    // the real null, zero, urandom, pts and ptmx, bound over /dev.
    bool private_dev = false;
    std::vector<spawn_bind> dev_files;  // target is a name inside /dev, e.g. "gpiomem"

    // With a pty: a file of this name (e.g. "ttyAMA0") with the slave bound
    // over it, in the private /dev or else a temporary directory, becomes the
    // server's stdin/stdout, so that /proc/self/fd/0 names that kind of UART.
    std::string tty_node_name;

    // With pipes: their capacity (F_SETPIPE_SZ; at least a page), 0 for the
    // default. A paced line with a UART-sized buffer needs a small one: a
    // file request written behind a deep buffer of sector replies reaches the
    // host only when the line has carried them all.
    int pipe_buffer_bytes = 0;

    // Size of the sparse files bound over /dev/mem and /dev/gpiomem: large
    // enough that a register mapping at the peripheral base lies inside.
    unsigned long long fake_mem_size = 1ull << 33;
};

struct spawned_server {
    pid_t pid = -1;
    int read_fd = -1;             // the server's output
    int write_fd = -1;            // the server's input (same as read_fd for a pty)
    std::string tty_path;         // the path the server has as stdin (pty slave or node)
    std::string temp_dir;         // holds the fakes; removed by spawn_cleanup
    std::string printk_path;      // the file bound over /proc/sys/kernel/printk
    std::string mem_path;         // over /dev/mem ("" if not bound)
    std::string gpiomem_path;     // over /dev/gpiomem ("" if not bound)
    bool reaped = false;
};

struct spawn_result {
    bool ok = false;
    std::string error;  // why the server was not started
    spawned_server server;
};

// Never execs the server unless the namespace and every bind are in place.
spawn_result spawn_server(const spawn_options& options);

struct exit_result {
    bool exited = false;     // false: still running when the time ran out
    bool signalled = false;
    int code = -1;           // exit status, when exited normally
    int signal = 0;          // terminating signal, when signalled
    struct rusage usage {};  // of the server, once reaped
};
exit_result wait_server(spawned_server& server, int timeout_ms);
bool signal_server(const spawned_server& server, int sig);

// Kills the server if it still runs, reaps it, closes the descriptors and
// removes the temporary files.
void spawn_cleanup(spawned_server& server);
