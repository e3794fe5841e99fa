// remote_file.cpp — the image file as the CHD library sees it: every read is
// one range transfer over the link.
//
// The reading thread (the request worker during an open, the decoder thread
// during chd_read) sends one MSG_FILE_REQUEST for the whole range and waits;
// the receiver copies each MSG_FILE_DATA chunk straight into the reader's
// buffer. When data stops, the rest of the range is asked for again; after
// TRANSFER_RETRIES silent periods the read gives up with a short count.
// Completed ranges go into the chunk cache.

#include "remote/remote.h"

#include "disc/state_lock.h"
#include "link/link.h"

#include <chrono>
#include <cstring>
#include <ctime>

std::atomic<uint32_t> file_data_bytes{0};
std::atomic<uint32_t> resend_count{0};

uint64_t remote_file_size = 0;
uint64_t remote_file_position = 0;

namespace {

constexpr int TRANSFER_WAIT_MS = 300;
constexpr int TRANSFER_RETRIES = 30;
constexpr int64_t RESEND_INTERVAL_MS = 30;
constexpr uint32_t HEADER_CHECK_MAX = 128;
constexpr int READ_LOG_SLOTS = 16;

// The one pending range transfer, guarded by state_lock. Only the reader
// changes active, base, length and dest; only the receiver advances received.
struct range_transfer {
    bool active = false;
    uint32_t base = 0;
    uint32_t received = 0;
    uint32_t length = 0;
    uint8_t* dest = nullptr;
};

range_transfer transfer;
timespec last_resend_time{};  // touched with state_lock held, receiver only

// Offsets read since remote_log_begin. Only the thread inside the CHD library
// touches it, and those threads never overlap (hand-over is through
// state_lock), like remote_file_position.
struct read_log {
    bool active = false;
    bool overflowed = false;
    bool gave_up = false;  // a transfer ended short: the host went silent
    int count = 0;
    uint32_t offsets[READ_LOG_SLOTS];
};

read_log recent_reads;

void send_file_request(uint32_t offset, uint32_t length)
{
    uint8_t payload[8];
    store_le32(payload, offset);
    store_le32(payload + 4, length);
    send_frame(MSG_FILE_REQUEST, payload, sizeof payload);
}

void log_read(uint32_t offset)
{
    if (!recent_reads.active)
        return;
    if (recent_reads.count == READ_LOG_SLOTS) {
        recent_reads.overflowed = true;
        return;
    }
    recent_reads.offsets[recent_reads.count++] = offset;
}

int64_t elapsed_ms(const timespec& since, const timespec& now)
{
    return 1000 * (int64_t(now.tv_sec) - int64_t(since.tv_sec)) + (int64_t(now.tv_nsec) - int64_t(since.tv_nsec)) / 1000000;
}

// Waits, with state_lock held through hold, until the transfer is complete or
// TRANSFER_RETRIES re-requests went unanswered. Every chunk that arrives
// starts the count again.
void wait_for_range(std::unique_lock<std::mutex>& hold)
{
    uint32_t snapshot = transfer.received;
    int retries = 0;
    while (snapshot < transfer.length) {
        // A monotonic deadline: setting the wall clock neither cuts the
        // period short nor stretches it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TRANSFER_WAIT_MS);
        bool progress = state_changed.wait_until(hold, deadline, [&] { return transfer.received != snapshot; });
        if (progress) {
            snapshot = transfer.received;
            retries = 0;
            continue;
        }
        if (retries == TRANSFER_RETRIES)
            return;
        uint32_t rest_offset = transfer.base + transfer.received;
        uint32_t rest_length = transfer.length - transfer.received;
        hold.unlock();
        resend_count.fetch_add(1, std::memory_order_relaxed);
        send_file_request(rest_offset, rest_length);
        hold.lock();
        snapshot = transfer.received;
        ++retries;
    }
}

// Runs the transfer of n bytes at base into dest; returns the bytes received.
uint32_t fetch_range(uint32_t base, uint32_t n, uint8_t* dest)
{
    std::unique_lock<std::mutex> hold(state_lock);
    transfer.dest = dest;
    transfer.length = n;
    transfer.received = 0;
    transfer.base = base;
    transfer.active = true;
    // A receiver blocked on a full command queue must re-check: with a
    // transfer pending it spills into the overflow list instead, or it would
    // never deliver the file data this reader waits for.
    queue_changed.notify_all();
    hold.unlock();
    send_file_request(base, n);
    hold.lock();
    wait_for_range(hold);
    transfer.active = false;  // from here on accept_file_data drops every chunk
    return transfer.received;
}

// The header is read at every open. The cache is kept only when it holds the
// same header and that header names the content; anything else may mean the
// cache holds another image of the same size.
void check_header(const uint8_t* fresh, uint32_t n)
{
    if (n <= HEADER_CHECK_MAX) {
        uint8_t cached[HEADER_CHECK_MAX];
        bool same = chunk_cache_lookup(0, n, cached) && std::memcmp(cached, fresh, n) == 0;
        if (!same || !header_names_content(fresh, n))
            chunk_cache_reset();
    }
    chunk_hits.store(0, std::memory_order_relaxed);
    chunk_misses.store(0, std::memory_order_relaxed);
}

uint64_t remote_fsize(core_file*) { return remote_file_size; }

size_t remote_fread(void* buffer, size_t size, size_t count, core_file*)
{
    if (size == 0 || remote_file_position >= remote_file_size)
        return 0;
    uint64_t wanted = uint64_t(size) * uint64_t(count);
    uint64_t left = remote_file_size - remote_file_position;
    auto n = uint32_t(wanted > left ? left : wanted);
    auto base = uint32_t(remote_file_position);
    auto* dest = static_cast<uint8_t*>(buffer);
    log_read(base);
    // Position 0 always goes to the host, so a changed image is noticed.
    if (base != 0 && chunk_cache_lookup(base, n, dest)) {
        expected_frame_not_coming();  // no request goes out for this read
        remote_file_position += n;
        return n / size;
    }
    uint32_t received = fetch_range(base, n, dest);
    if (received != n && recent_reads.active)
        recent_reads.gave_up = true;
    if (received == n) {
        if (base == 0)
            check_header(dest, n);
        chunk_cache_insert(base, dest, n);
    }
    remote_file_position += received;
    return received / size;
}

int remote_fclose(core_file*) { return 0; }

int remote_fseek(core_file*, int64_t offset, int whence)
{
    uint64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? remote_file_position : remote_file_size;
    remote_file_position = from + uint64_t(offset);
    return 0;
}

}  // namespace

core_file remote_file = {nullptr, remote_fsize, remote_fread, remote_fclose, remote_fseek};

void accept_file_data(const uint8_t* payload, size_t length)
{
    if (length < 4)
        return;
    uint32_t offset = load_le32(payload);
    auto data_length = uint32_t(length - 4);
    std::lock_guard<std::mutex> hold(state_lock);
    if (!transfer.active)
        return;
    uint32_t expected = transfer.base + transfer.received;
    if (offset == expected && data_length <= transfer.length - transfer.received) {
        std::memcpy(transfer.dest + transfer.received, payload + 4, data_length);
        transfer.received += data_length;
        file_data_bytes.fetch_add(data_length, std::memory_order_relaxed);
        state_changed.notify_all();
    } else if (offset > expected) {
        request_resend();  // a chunk went missing in between
    }
}

void request_resend()
{
    if (!transfer.active || transfer.received >= transfer.length)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (elapsed_ms(last_resend_time, now) < RESEND_INTERVAL_MS)
        return;
    last_resend_time = now;
    resend_count.fetch_add(1, std::memory_order_relaxed);
    send_file_request(transfer.base + transfer.received, transfer.length - transfer.received);
}

bool transfer_is_active() { return transfer.active; }

void remote_log_begin()
{
    recent_reads.active = true;
    recent_reads.overflowed = false;
    recent_reads.count = 0;
}

bool remote_log_gave_up() { return recent_reads.active && recent_reads.gave_up; }

void remote_log_drop()
{
    if (!recent_reads.active)
        return;
    if (recent_reads.overflowed)
        chunk_cache_reset();
    else
        for (int i = 0; i < recent_reads.count; ++i)
            chunk_cache_remove(recent_reads.offsets[i]);
    recent_reads = read_log{};
}
