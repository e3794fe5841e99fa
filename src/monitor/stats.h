// Statistics report: answers MSG_STATS with the 31-byte MSG_STATS_REPLY.
#pragma once

void send_stats_report();
