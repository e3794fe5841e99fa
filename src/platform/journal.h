// journal.h — what the server tells the board's admin: short level-tagged lines on standard
// error when that is the journal (or the admin asked for them), and its state to the service
// manager over its notification socket.
//
// Nothing here ever reaches the serial line, and no serving thread ever waits for it: lines go
// into a bounded ring that a thread of its own writes out; a line that finds the ring full is
// counted and the count written later instead.
#pragma once

#include <cstdint>

// The sd-daemon priority prefixes ("<3>" ... "<6>") the journal reads from a stream.
enum journal_level : uint8_t {
    JOURNAL_ERR = 3,
    JOURNAL_WARNING = 4,
    JOURNAL_NOTICE = 5,
    JOURNAL_INFO = 6,
};

// How the process ends; the end line says which.
enum end_reason : uint32_t {
    END_NONE,
    END_QUIT,           // the host sent quit
    END_LINE_CLOSED,    // end of input
    END_READ_FAILED,    // a read of the line failed
    END_IDLE,           // the watchdog: no input for a minute
    END_SIGNAL,         // SIGTERM, SIGHUP or SIGINT
    END_WRITE_FAILED,   // the line could not be written
    END_STARTUP_FAILED, // start-up could not give a working server (its line says why)
};

// The first step of start-up. Lines are written when standard error is the journal (the
// device and inode in $JOURNAL_STREAM are those of descriptor 2, as systemd sets them) or
// KALVO_LOG=1 asks for them, and standard error is not the serial line itself; otherwise it is
// sent to /dev/null, as always. $NOTIFY_SOCKET names the service manager's socket. Either one
// starts the writer thread, with every signal blocked, before any other thread exists.
void journal_setup();

bool journal_enabled();
// Started by a service manager that waits for READY=1 ($NOTIFY_SOCKET was given): a start-up
// that cannot give a working server then fails with a status of its own, not 0.
bool run_by_service_manager();

// Queues one line (no newline); never blocks. Does nothing while lines are off.
void journal_line(journal_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Lines dropped since start because the ring was full.
uint32_t journal_lines_dropped();

// Sends "READY=1", "STATUS=..." and the like to the service manager; false without a socket or
// when the send failed. One datagram, never waiting.
bool notify_send(const char* text);

// Run by the writer thread about every period seconds, once set (null stops it).
void journal_set_tick(void (*tick)(), int period_s);
// Queues the end line for a reason; run by the writer thread at journal_end.
void journal_set_end_line(void (*end_line)(end_reason reason, int signal_number));

// Every exit path calls this just before the process ends, signal handlers included (it uses
// atomics, a futex wake and short sleeps only): the writer thread queues the end line and writes
// out everything queued, and this returns when that is done or after at most a quarter second.
// Only the first call counts; a later one (an exit path racing another) returns at once.
void journal_end(end_reason reason, int signal_number);
