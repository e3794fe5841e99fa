#include "monitor/stats.h"

void send_stats_report() {}
