// kalvo: CD-image sector server on a serial line. Takes no arguments.
#include "link/link.h"
#include "platform/platform.h"

int main()
{
    configure_serial_line();
    detect_uart_kind();
    setup_flow_control_pins();
    print_banner(hw_status == HW_MINI_UART_FLOW || hw_status == HW_PL011_FLOW ? 'F' : 'N');
    switch_line_speed();
    reapply_mini_uart_flow();
    start_service_threads();
    run_receiver();
    return 0;
}
