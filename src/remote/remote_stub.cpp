// Placeholder until the remote file reader lands.
#include "remote/remote.h"

std::atomic<uint32_t> file_data_bytes{0};
std::atomic<uint32_t> resend_count{0};
std::atomic<uint32_t> chunk_bytes_used{0};
std::atomic<uint32_t> chunk_hits{0};
std::atomic<uint32_t> chunk_misses{0};

void accept_file_data(const uint8_t*, size_t) {}
void request_resend() {}
