// kalvo: CD-image sector server on a serial line. Reads no configuration; its one argument,
// --version, is for a person at a terminal.
//
// Arguments are looked at before anything else: run by hand, any argument must leave the
// terminal as it was, not raw at 3,000,000 baud. Start-up then silences everything that could
// reach the line besides the protocol, sets the line and the flow-control pins, prints the banner
// at the old speed, switches speed and starts the service threads; the main thread then becomes
// the receiver until the process ends.

#include "link/link.h"
#include "platform/platform.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Standard error shares the line on a serial console; nothing may reach it.
void silence_stderr()
{
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0 && fd != 2) {
        dup2(fd, 2);
        close(fd);
    }
}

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

}  // namespace

int main(int argc, char** argv)
{
    if (int code = handle_arguments(argc, argv); code >= 0)
        return code;
    silence_stderr();
    install_signal_dispositions();
    lower_console_log_level();
    configure_serial_line();
    detect_uart_kind();
    setup_flow_control_pins();
    print_banner(gpio_regs ? 'F' : 'N');  // the GPIO page is kept exactly when the pins were set
    switch_line_speed();
    reapply_mini_uart_flow();
    start_service_threads();
    run_receiver();
    // Not a return: exit() would run the destructors of the static condition variables while
    // the worker and the decoder still wait on them, and glibc's destroy waits for waiters, so
    // the process would never end. Nothing is buffered, so there is nothing to flush.
    _exit(0);
}
