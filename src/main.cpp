// kalvo: CD-image sector server on a serial line. Reads no configuration; its one argument,
// --version, is for a person at a terminal.
//
// Arguments are looked at before anything else: run by hand, any argument must leave the
// terminal as it was, not raw at 3,000,000 baud. Start-up then silences everything that could
// reach the line besides the protocol (standard error goes to the journal under systemd, else
// nowhere), sets the line and the flow-control pins, prints the banner at the old speed,
// switches speed and starts the service threads; the main thread then becomes the receiver
// until the process ends. What start-up found and how the process ended go to the journal.

#include "disc/command_queue.h"
#include "disc/disc_state.h"
#include "disc/hunk_decoder.h"
#include "disc/request_worker.h"
#include "link/link.h"
#include "monitor/service_log.h"
#include "monitor/stats.h"
#include "platform/journal.h"
#include "platform/platform.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// SIGPIPE ignored, so a vanished output fails in write_all (status 1) instead of killing us.
void install_signal_dispositions()
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigfillset(&action.sa_mask);
    for (int number : {SIGTERM, SIGHUP, SIGINT})
        sigaction(number, &action, nullptr);
}

// Console log level 1: only emergencies still go to the console, which may be this line.
void lower_console_log_level()
{
    int fd = open("/proc/sys/kernel/printk", O_WRONLY);
    if (fd < 0)
        return;
    [[maybe_unused]] ssize_t written = write(fd, "1\n", 2);
    close(fd);
}

// -1 when the server is to start (no arguments), else the exit status of a run that touched
// nothing.
int handle_arguments(int argc, char** argv)
{
    if (argc < 2)
        return -1;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kalvo %s\n", KALVO_VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: kalvo [--version]  (the server takes no other arguments; "
                         "standard input and output are its serial line)\n");
    return 2;
}

// A start-up a service manager would only restart into the same failure: the line goes back
// as it was, before any banner, and the status says why.
[[noreturn]] void fail_start(int status)
{
    restore_hardware();
    journal_end(END_STARTUP_FAILED, 0);
    _exit(status);
}

// The worker's statistics reply, from and into the server's report state.
void send_server_stats(disc_counters& counters) { send_stats_report(report_state, counters); }

end_reason reason_of(receiver_end end)
{
    switch (end) {
    case receiver_end::quit: return END_QUIT;
    case receiver_end::line_closed: return END_LINE_CLOSED;
    default: return END_READ_FAILED;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (int code = handle_arguments(argc, argv); code >= 0)
        return code;
    // Standard error to the journal, or to /dev/null as always.
    journal_setup();
    install_signal_dispositions();
    lower_console_log_level();
    configure_serial_line();
    detect_uart_kind();
    setup_flow_control_pins();
    if (int status = service_log_line_and_pins(report_state, disc.counters))
        fail_start(status);
    print_banner(flow_control_pins_set() ? 'F' : 'N');
    switch_line_speed();
    reapply_mini_uart_flow();
    start_service_threads({[] { decoder_thread(disc); }, [] { request_worker(disc, send_server_stats); }});
    service_log_serving();
    const receiver_end end = run_receiver(disc_inbound);
    journal_end(reason_of(end), 0);
    // Not a return: exit() would run the destructors of the static condition variables while
    // the worker and the decoder still wait on them, and glibc's destroy waits for waiters, so
    // the process would never end. Nothing is buffered, so there is nothing to flush.
    _exit(0);
}
