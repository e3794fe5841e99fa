// service_log.h — the server's account of itself for the board's admin: what start-up found,
// the faults only the board sees, the status line of `systemctl status`, and why a session
// ended. Everything goes through the journal module, so it stays off the serial line and off
// the serving threads; the decisions are pure functions, checked on their own.
#pragma once

#include "platform/journal.h"

#include <cstddef>
#include <cstdint>

struct disc_counters;
struct stats_state;

// After the flow-control pins: the UART and how it was told, and the pins' outcome; from here
// the process's end has its line. The lines and the status from then on are made from the
// reports' totals and the disc counters given, which must outlive the process. Under a service
// manager, returns the exit status of a start-up that cannot give a working server (its reason
// logged), else 0.
int service_log_line_and_pins(const stats_state& reports, const disc_counters& counters);

// After the service threads started: line speed and memory lines, the silent restarts so far,
// READY=1 and the first status, and the writer thread's tick.
void service_log_serving();

// The decisions behind the lines, apart from the counters they are made from.

// Idle ends in a row with no host, kept across restarts (in $RUNTIME_DIRECTORY), and the
// monotonic second the first of them started.
struct silent_record {
    uint32_t idle_ends = 0;
    int32_t since_s = 0;
};

struct status_snapshot {
    bool host_spoke;           // a byte came in since this start
    int32_t tracks;            // of the image being served, 0 while none
    uint64_t sectors_sent;     // since this start
    silent_record silent;
    int32_t now_s;
};
// The STATUS= text: what the server is doing now.
void status_text(const status_snapshot& s, char* out, size_t size);

// Faults a host does not see, as counts over some stretch of time.
struct fault_counts {
    uint32_t overruns;   // the UART driver's receive overruns
    uint32_t damaged;    // inbound frames with a bad checksum
    uint32_t rerequests; // file data asked for again
    uint32_t dropped;    // commands dropped beyond the queue
    uint32_t unserved;   // sector replies that carried zeros
};
// "3 UART overruns, 1 damaged frame, ..." for the non-zero counts; false when all are 0.
bool describe_faults(const fault_counts& f, char* out, size_t size);

// The flow-control outcome in words, and whether it is on.
bool describe_flow_control(uint8_t status, uint8_t error, char* out, size_t size);
