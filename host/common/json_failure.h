// json_failure.h — with --json, a failure is an object on standard output too.
#pragma once

#include <string>

namespace tool {

// With --json: every "kalvo-host: ..." message on standard error is also kept, so that a command
// that fails without printing its result can still answer a script with an error object.
void capture_failure_messages();
// After a command: the error object for its failure when it printed no result.
void report_json_failure(int code);
// A command's result object went out (finish_command).
void note_json_result();
// {"schema":2,"error":{"code":code,"message":message}} on standard output.
void print_json_error(int code, const std::string& message);

}  // namespace tool
