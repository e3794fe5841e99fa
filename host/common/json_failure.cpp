// json_failure.cpp — with --json, a failure is an object on standard output too.
//
// Every failure is already told on standard error as one "kalvo-host: ..." line, wherever it
// happens. Rather than thread a message out of every such place, standard error is given a stream
// that writes through unchanged and keeps the last of those lines; after the command the line
// becomes the error object, unless the command printed its result (an info that the server
// refused, a verify that found mismatches: their objects say so themselves).

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/json_failure.h"
#include "common/options.h"

namespace tool {

namespace {

constexpr const char* PREFIX = "kalvo-host: ";

std::string pending;       // the line being written
std::string last_failure;  // the last complete "kalvo-host: " line, without prefix and newline
bool result_printed = false;

void take_line()
{
    if (pending.rfind(PREFIX, 0) == 0)
        last_failure = pending.substr(std::strlen(PREFIX));
    pending.clear();
}

ssize_t write_through(void*, const char* bytes, size_t count)
{
    for (size_t done = 0; done < count;) {
        ssize_t n = ::write(STDERR_FILENO, bytes + done, count - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == '\n')
            take_line();
        else if (bytes[i] == '\r')
            pending.clear();  // the progress bar redrawing itself
        else
            pending += bytes[i];
    }
    return ssize_t(count);
}

}  // namespace

void capture_failure_messages()
{
    cookie_io_functions_t functions{};
    functions.write = write_through;
    if (FILE* stream = fopencookie(nullptr, "w", functions)) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
        stderr = stream;
    }
}

void note_json_result() { result_printed = true; }

void print_json_error(int code, const std::string& message)
{
    nlohmann::json json = {{"schema", JSON_SCHEMA}, {"error", {{"code", code}, {"message", message}}}};
    std::printf("%s\n", json.dump(2).c_str());
    std::fflush(stdout);
}

void report_json_failure(int code)
{
    if (code == EXIT_OK || result_printed)
        return;
    print_json_error(code, last_failure.empty() ? "failed with status " + std::to_string(code)
                                                : last_failure);
}

}  // namespace tool
