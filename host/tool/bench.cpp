// bench.cpp — how fast the server serves a disc: the open, a sequential read of the whole disc
// and a run of random reads, each with --window requests in flight.
//
// A paced line cannot carry more than baud / 10 / 2,353 sector replies a second (8N1 framing),
// so with a known speed the sequential rate is also given as a fraction of that ceiling. Random
// latencies run from when a request is queued to when its reply has fully arrived, so with a
// window above one they include the wait behind the requests ahead of it.

#include <algorithm>
#include <cinttypes>
#include <deque>
#include <random>

#include "tool.h"

namespace tool {

namespace {

constexpr double BITS_PER_BYTE = 10.0;

double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t at = size_t(p / 100.0 * double(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

struct random_run {
    peer_status status = PEER_OK;
    size_t sectors = 0;
    double seconds = 0;
    std::vector<double> latencies_ms;  // sorted
};

random_run run_random(const tool_options& options, session& s, int32_t disc_end, size_t count)
{
    random_run run;
    if (disc_end <= 0 || count == 0)
        return run;
    std::mt19937_64 random(options.seed);
    std::uniform_int_distribution<int32_t> pick(0, disc_end - 1);
    size_t window = std::max<size_t>(1, options.window);
    std::deque<int64_t> queued_at;
    size_t sent = 0;
    int64_t started = peer_now_us();
    while (run.sectors < count) {
        while (sent < count && queued_at.size() < window) {
            std::vector<uint8_t> payload;
            put_le32(payload, uint32_t(pick(random)));
            peer_send_frame(s.peer, MSG_READ_SECTOR, payload.data(), payload.size());
            queued_at.push_back(peer_now_us());
            ++sent;
        }
        sector_reply reply = peer_wait_sector(s.peer, options.timeout_ms);
        if (reply.status != PEER_OK) {
            run.status = reply.status;
            break;
        }
        run.latencies_ms.push_back(double(reply.time_us - queued_at.front()) / 1000.0);
        queued_at.pop_front();
        ++run.sectors;
    }
    run.seconds = double(peer_now_us() - started) / 1e6;
    std::sort(run.latencies_ms.begin(), run.latencies_ms.end());
    return run;
}

}  // namespace

int run_bench(const tool_options& options, const std::string& image, const bench_options& bo)
{
    session s;
    opened_image opened;
    int code = start_image_command(options, s, image, opened);
    if (code != EXIT_OK)
        return code;
    const std::vector<track_info>& tracks = opened.result.tracks;
    int32_t disc_end = tracks.empty() ? 0 : tracks.back().end;

    uint32_t baud = line_baud(options, s);
    double ceiling = baud ? double(baud) / BITS_PER_BYTE / double(SECTOR_REPLY_BYTES) : 0;
    nlohmann::json json = {{"image", image},
                           {"banner", banner_json(s)},
                           {"window", options.window},
                           {"baud", baud},
                           {"open_ms", double(opened.result.elapsed_us) / 1000.0},
                           {"open_file_requests", opened.result.file_requests},
                           {"open_file_bytes", opened.result.file_bytes}};
    if (ceiling > 0)
        json["ceiling_sectors_per_s"] = ceiling;

    double sequential_rate = 0;
    if (!bo.no_sequential) {
        progress bar = make_progress(options, "sequential", uint64_t(disc_end));
        int64_t started = peer_now_us();
        peer_status status = read_sectors(options, s, sector_range(0, disc_end), &bar,
                                          [](int32_t, const sector_reply&) { return true; });
        progress_finish(bar);
        if (status != PEER_OK)
            return transport_failure("sequential read", status);
        double seconds = double(peer_now_us() - started) / 1e6;
        sequential_rate = seconds > 0 ? double(disc_end) / seconds : 0;
        json["sequential"] = {{"sectors", disc_end},
                              {"seconds", seconds},
                              {"sectors_per_s", sequential_rate}};
        if (ceiling > 0)
            json["sequential"]["fraction_of_ceiling"] = sequential_rate / ceiling;
    }

    random_run random = run_random(options, s, disc_end, bo.random);
    if (random.status != PEER_OK)
        return transport_failure("random read", random.status);
    double random_rate = random.seconds > 0 ? double(random.sectors) / random.seconds : 0;
    if (bo.random > 0) {
        json["random"] = {{"sectors", random.sectors},
                          {"seconds", random.seconds},
                          {"sectors_per_s", random_rate},
                          {"latency_ms",
                           {{"p50", percentile(random.latencies_ms, 50)},
                            {"p90", percentile(random.latencies_ms, 90)},
                            {"p99", percentile(random.latencies_ms, 99)},
                            {"max", random.latencies_ms.empty() ? 0 : random.latencies_ms.back()}}}};
    }

    if (!options.json) {
        std::printf("%s\n%s: %d sectors, window %zu, line %s\n", banner_text(s).c_str(),
                    image.c_str(), disc_end, options.window,
                    baud ? (std::to_string(baud) + " baud").c_str() : "unpaced");
        std::printf("open        %.1f ms (%" PRIu64 " file requests, %" PRIu64 " bytes)\n",
                    double(opened.result.elapsed_us) / 1000.0, opened.result.file_requests,
                    opened.result.file_bytes);
        if (!bo.no_sequential) {
            std::printf("sequential  %.1f sectors/s", sequential_rate);
            if (ceiling > 0)
                std::printf(" = %.1f %% of the line's %.1f", 100.0 * sequential_rate / ceiling, ceiling);
            std::printf("\n");
        }
        if (bo.random > 0)
            std::printf("random      %.1f sectors/s; latency ms p50 %.2f p90 %.2f p99 %.2f max %.2f\n",
                        random_rate, percentile(random.latencies_ms, 50),
                        percentile(random.latencies_ms, 90), percentile(random.latencies_ms, 99),
                        random.latencies_ms.empty() ? 0 : random.latencies_ms.back());
    }
    return finish_command(options, s, json, EXIT_OK);
}

}  // namespace tool
