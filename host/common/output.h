// output.h — where kalvo-host's results go, what it refuses to write over, and write failures.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/options.h"

namespace tool {

struct named_path {
    const char* role;  // "--out", "the image", ...
    std::string path;  // "-" is standard output
};
// Refuses (a message, EXIT_USAGE) an output that is an input or another output, compared by device
// and inode, or for a new file by its directory's and its name; standard output redirected into an
// input too.
int check_paths(const std::vector<named_path>& inputs, const std::vector<named_path>& outputs);
// Prints "kalvo-host: message" and returns EXIT_USAGE: a request refused before any traffic.
int refuse(const std::string& message);
// Refuses an image of MAX_IMAGE_BYTES or more, with the reason.
int check_image_size(const std::string& image);
// A command's checks before any traffic: the size of the input named "the image", and the outputs
// given plus --trace against the inputs and each other; an output that is an existing regular
// file is refused unless --force.
int check_command_paths(const tool_options& options, const std::vector<named_path>& inputs,
                        std::vector<named_path> outputs = {});
// Notes a write failure (the first one is kept and printed at once).
void note_write_error(const std::string& what, int error);
bool write_failed();
// Flushes standard output; after a noted write failure, code becomes EXIT_WRITE (failures of
// other kinds keep their own code). main's last word.
int finish_output(int code);
// Prints text to standard output and flushes it; EXIT_WRITE when that fails.
int print_stdout(const std::string& text);
// The spawned server, killed by the signal handler when a signal ends the tool.
void set_signal_server(pid_t pid);

// The files of a copy, written to "TARGET.partial-XXXXXX" beside each target and renamed to the
// targets by commit; removed on destruction or a signal unless committed (or kept with
// keep_partial). "-" is standard output, and the process's standard output goes to standard error
// from then on; it and an existing target that is not a regular file (a device, a FIFO) are written
// as they are, not renamed over.
class output_files {
public:
    output_files() = default;
    ~output_files();
    output_files(const output_files&) = delete;
    output_files& operator=(const output_files&) = delete;
    // Its index, or -1. A regular file it replaces lends the new one its permission bits.
    int add(const std::string& target, std::string& error);
    void keep_partial(bool keep);
    bool write(int index, const void* bytes, size_t length);  // notes a failure
    bool commit();   // fsync, close and rename every file; notes a failure
    void discard();  // closes and removes (or keeps) what is not committed

private:
    struct output_file {
        std::string target, temp;
        int fd = -1;
        int slot = -1;
        bool is_stdout = false;
        bool is_stream = false;  // standard output or an existing file that is not regular
        bool failed = false;
    };
    std::vector<output_file> files;
    bool committed = false;
    bool keep_on_failure = false;
};

}  // namespace tool
