// bench.cpp — how fast the server serves a disc: the open, a sequential read of the whole disc
// and a run of random reads, each with --window requests in flight.
//
// A paced line cannot carry more than baud / 10 / 2,353 sector replies a second (8N1 framing),
// so with a known speed the sequential rate is also given as a fraction of that ceiling. Random
// latencies run from when a request is queued to when its reply has fully arrived, so with a
// window above one they include the wait behind the requests ahead of it. Each is set beside its
// physical minimum: the line time of the request, of the file request and the compressed bytes
// that came for it before its reply (a cold read must fetch its hunk), and of the reply itself.
// --random-only on a fresh open gives cold reads: nothing of the disc is cached yet.

#include <algorithm>
#include <cinttypes>
#include <random>

#include "common/connection.h"
#include "common/options.h"
#include "common/output.h"
#include "tool/commands.h"
#include "tool/damage.h"
#include "tool/report.h"
#include "tool/session.h"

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
    std::vector<double> minimum_ms;    // sorted; empty on an unpaced line
    std::vector<double> ratios;        // sorted: each latency over its own minimum
};

random_run run_random(const tool_options& options, session& s, int32_t disc_end, size_t count,
                      damage_watch& damage)
{
    random_run run;
    if (disc_end <= 0 || count == 0)
        return run;
    std::mt19937_64 random(options.seed);
    std::uniform_int_distribution<int32_t> pick(0, disc_end - 1);
    std::vector<int32_t> sectors(count);
    for (int32_t& sector : sectors)
        sector = pick(random);
    const size_t window = std::max<size_t>(1, options.window);
    const uint32_t baud = line_baud(options, s);
    progress bar = make_progress(options, "random", count);
    if (bar.enabled)
        s.peer.on_wait = [&bar] { progress_tick(bar); };
    s.bar = &bar;
    int64_t started = peer_now_us();
    int fruitless = 0;  // recoveries with no reply since
    while (run.sectors < count) {
        const std::vector<int32_t> rest(sectors.begin() + long(run.sectors), sectors.end());
        checked_read_result read = peer_read_checked(
            s.peer, rest, window, options.timeout_ms, [&](size_t i, const sector_reply& reply) {
                damage.note(rest[i], reply);
                // From when the request that brought it was sent: one asked again after a loss
                // counts from then.
                const double latency_ms = double(reply.time_us - reply.asked_us) / 1000.0;
                run.latencies_ms.push_back(latency_ms);
                if (baud > 0 && window == 1) {
                    const double minimum =
                        physical_read_us(s.peer.file_request_log, reply.asked_log, reply.time_us, baud) / 1000.0;
                    run.minimum_ms.push_back(minimum);
                    run.ratios.push_back(latency_ms / minimum);
                }
                progress_advance(bar, 1);
                return true;
            });
        run.sectors += read.delivered;
        fruitless = read.delivered > 0 ? 0 : fruitless + 1;
        // The requests in flight died with a server that restarted: the rest are asked again.
        if (read.status != PEER_OK && (fruitless > 2 || !recover_from_fault(options, s, read.status))) {
            run.status = read.status;
            break;
        }
    }
    run.seconds = double(peer_now_us() - started) / 1e6;
    s.peer.on_wait = nullptr;
    s.bar = nullptr;
    progress_finish(bar);
    for (std::vector<double>* v : {&run.latencies_ms, &run.minimum_ms, &run.ratios})
        std::sort(v->begin(), v->end());
    return run;
}

}  // namespace

int run_bench(const tool_options& options, const std::string& image, const bench_options& given)
{
    bench_options bo = given;
    damage_watch damage;
    image_command command;
    command.prepare = [&](std::string& why) { return damage.open(image, why); };
    session s;
    opened_image opened;
    int code = open_image_command(options, image, command, s, opened);
    if (code != EXIT_OK)
        return code;
    const std::vector<track_info>& tracks = opened.result.tracks;
    int32_t disc_end = tracks.empty() ? 0 : tracks.back().end;
    if (!bo.random_given)
        bo.random = std::min(bo.random, size_t(std::max(0, disc_end)));
    if (bo.random > size_t(std::max(0, disc_end))) {
        std::fprintf(stderr, "kalvo-host: --random %zu: the disc has %d sectors; at most that many "
                             "random reads\n",
                     bo.random, disc_end);
        return EXIT_USAGE;
    }

    uint32_t baud = line_baud(options, s);
    double ceiling = baud ? double(baud) / BITS_PER_BYTE / double(SECTOR_REPLY_BYTES) : 0;
    nlohmann::json json = {{"image", image},
                           {"banner", banner_json(s)},
                           {"window", options.window},
                           {"baud", baud},
                           {"open_ms", double(opened.result.elapsed_us) / 1000.0},
                           {"file_requests", opened.result.file_requests},
                           {"file_bytes", opened.result.file_bytes}};
    if (ceiling > 0)
        json["ceiling_sectors_per_s"] = ceiling;

    double sequential_rate = 0;
    if (!bo.no_sequential) {
        progress bar = make_progress(options, "sequential", uint64_t(disc_end));
        int64_t started = peer_now_us();
        peer_status status = read_sectors(options, s, sector_range(0, disc_end), &bar,
                                          [&damage](int32_t sector, const sector_reply& reply) {
                                              damage.note(sector, reply);
                                              return true;
                                          });
        progress_finish(bar);
        if (status != PEER_OK)
            return transport_failure(options, s, "sequential read", status);
        double seconds = double(peer_now_us() - started) / 1e6;
        sequential_rate = seconds > 0 ? double(disc_end) / seconds : 0;
        json["sequential"] = {{"sectors", disc_end},
                              {"seconds", seconds},
                              {"sectors_per_s", sequential_rate}};
        if (ceiling > 0)
            json["sequential"]["fraction_of_ceiling"] = sequential_rate / ceiling;
    }

    random_run random = run_random(options, s, disc_end, bo.random, damage);
    if (random.status != PEER_OK)
        return transport_failure(options, s, "random read", random.status);
    double random_rate = random.seconds > 0 ? double(random.sectors) / random.seconds : 0;
    if (bo.random > 0) {
        json["random"] = {{"cold", bo.no_sequential},
                          {"sectors", random.sectors},
                          {"seconds", random.seconds},
                          {"sectors_per_s", random_rate},
                          {"latency_ms",
                           {{"p50", percentile(random.latencies_ms, 50)},
                            {"p90", percentile(random.latencies_ms, 90)},
                            {"p99", percentile(random.latencies_ms, 99)},
                            {"max", random.latencies_ms.empty() ? 0 : random.latencies_ms.back()}}}};
        if (!random.ratios.empty()) {
            json["random"]["minimum_ms"] = {{"p50", percentile(random.minimum_ms, 50)},
                                            {"p90", percentile(random.minimum_ms, 90)},
                                            {"p99", percentile(random.minimum_ms, 99)}};
            json["random"]["over_minimum_ratio"] = {{"p50", percentile(random.ratios, 50)},
                                              {"p90", percentile(random.ratios, 90)},
                                              {"p99", percentile(random.ratios, 99)}};
        }
    }

    if (!options.json) {
        std::printf("%s%s: %d sectors, window %zu, line %s\n", summary_connection(options, s).c_str(),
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
            std::printf("random %s %.1f sectors/s; latency ms p50 %.2f p90 %.2f p99 %.2f max %.2f\n",
                        bo.no_sequential ? "cold" : "warm", random_rate,
                        percentile(random.latencies_ms, 50), percentile(random.latencies_ms, 90),
                        percentile(random.latencies_ms, 99),
                        random.latencies_ms.empty() ? 0 : random.latencies_ms.back());
        if (!random.ratios.empty())
            std::printf("%s  physical minimum ms p50 %.2f p90 %.2f p99 %.2f; latency over it p50 %.2fx "
                        "p90 %.2fx p99 %.2fx\n",
                        bo.no_sequential ? "(cold)    " : "(warm)    ", percentile(random.minimum_ms, 50),
                        percentile(random.minimum_ms, 90), percentile(random.minimum_ms, 99),
                        percentile(random.ratios, 50), percentile(random.ratios, 90),
                        percentile(random.ratios, 99));
    }
    json["damaged_sectors"] = damage.count();
    return finish_command(options, s, json, damage.report(image));
}

}  // namespace tool
