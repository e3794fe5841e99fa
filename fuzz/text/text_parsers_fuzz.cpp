// text_parsers_fuzz — libFuzzer target: the server's parsers of outside text. The first byte picks
// the parser, the rest is the text.
//   0, 1: track metadata (CHTR, CHT2), compared field by field with the sscanf format it replaces
//   2: /proc/meminfo (MemAvailable and the chunk budget from it)
//   3: /proc/stat (the cpu line, and the busy percent between two samples)
//   4: a serial driver file under /proc/tty/driver (the overrun sum)

#include "disc/track_table.h"
#include "monitor/stats.h"
#include "platform/meminfo.h"
#include "remote/chunk_cache.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// True when a run of non-blank characters is longer than a 31-character token can be. There the
// parser keeps the first 31 characters and skips the rest of the token, so that the fields after
// it still parse; sscanf goes on matching at the 32nd character (a choice the format leaves open).
bool has_long_token(const std::string& text)
{
    size_t run = 0;
    for (char c : text) {
        run = std::isspace(static_cast<unsigned char>(c)) ? 0 : run + 1;
        if (run > 31)
            return true;
    }
    return false;
}

// Field i of a record, as bytes, in format order.
std::string field(const track_text& t, int i)
{
    auto number = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
    switch (i) {
    case 0: return number(t.track);
    case 1: return t.type;
    case 2: return t.subtype;
    case 3: return number(t.frames);
    case 4: return number(t.pregap);
    case 5: return t.pgtype;
    case 6: return t.pgsub;
    default: return number(t.postgap);
    }
}

void check_track_text(const std::string& text, bool extended)
{
    track_text parsed;
    parse_track_text(text.c_str(), extended, parsed);
    track_text expected;
    std::memset(&expected, 0, sizeof expected);
    if (extended)
        std::sscanf(
            text.c_str(), "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d PREGAP:%d PGTYPE:%31s PGSUB:%31s POSTGAP:%d",
            &expected.track, expected.type, expected.subtype, &expected.frames, &expected.pregap,
            expected.pgtype, expected.pgsub, &expected.postgap);
    else
        std::sscanf(text.c_str(), "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d", &expected.track, expected.type,
                    expected.subtype, &expected.frames);
    // Field by field the same, up to a token that filled its 31 characters in a text with a long
    // run: from there the parser skips the rest of the run, and sscanf goes on inside it.
    const bool long_run = has_long_token(text);
    for (int i = 0; i < (extended ? 8 : 4); ++i) {
        if (field(parsed, i) != field(expected, i)) {
            std::fprintf(stderr, "track text \"%s\": field %d differs from sscanf's\n", text.c_str(), i);
            std::abort();
        }
        bool token = i == 1 || i == 2 || i == 5 || i == 6;
        if (token && long_run && field(expected, i).size() == 31)
            break;
    }
    // Whatever the text, the token fields stay terminated within their 32 bytes.
    for (const char* token : {parsed.type, parsed.subtype, parsed.pgtype, parsed.pgsub})
        if (strnlen(token, 32) == 32)
            std::abort();
}

// A read-only stream over the text; null for an empty text (fmemopen takes no empty buffer).
FILE* open_text(std::string& text)
{
    return text.empty() ? nullptr : fmemopen(text.data(), text.size(), "r");
}

void check_meminfo(std::string& text)
{
    uint32_t budget = chunk_budget_from_meminfo(text.c_str());
    if (FILE* f = open_text(text)) {
        uint64_t available = meminfo_available_bytes(f);
        std::fclose(f);
        if (budget != chunk_budget_from_available(available))
            std::abort();
    }
    uint32_t largest = chunk_budget_from_available(UINT64_MAX);
    if (budget > largest)
        std::abort();
}

void check_proc_stat(const std::string& text)
{
    cpu_sample first{};
    cpu_sample second{};
    size_t half = text.size() / 2;
    if (!parse_cpu_sample(text.substr(0, half).c_str(), &first) || !parse_cpu_sample(text.c_str() + half, &second))
        return;
    if (cpu_busy_percent(first, second) > 100 || cpu_busy_percent(second, first) > 100)
        std::abort();
}

void check_driver_file(std::string& text)
{
    if (FILE* f = open_text(text)) {
        uint32_t sum = sum_uart_overruns(f);
        std::fclose(f);
        if (sum > 0xFFFF)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The server's texts end at the first NUL: metadata is copied into a cleared buffer of
    // TRACK_TEXT_BYTES, the kernel files are text.
    std::string text(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    switch (data[0] % 5) {
    case 0:
    case 1:
        if (text.size() < TRACK_TEXT_BYTES)
            check_track_text(text, data[0] % 5 == 1);
        break;
    case 2:
        check_meminfo(text);
        break;
    case 3:
        check_proc_stat(text);
        break;
    case 4:
        check_driver_file(text);
        break;
    }
    return 0;
}
