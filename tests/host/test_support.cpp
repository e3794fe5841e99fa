// test_support.cpp — scratch directories, commands, and chdman's view of a CHD's tracks.

#include "test_support.h"

#include <gtest/gtest.h>

#include "host/spawn.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace host_test {

// mkdtemp overwrites the X's in place, so the template is copied into a writable buffer with its
// own terminating NUL. If no directory can be made, path is not assigned.
scratch_dir::scratch_dir()
{
    std::string base = std::filesystem::temp_directory_path().string() + "/kalvo-host-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()))
        path = name.data();
}

scratch_dir::~scratch_dir()
{
    // The variable only has to exist, even with an empty value, for the directory to be kept. The
    // error_code overload reports a failed removal without throwing, which would end the program
    // from a destructor.
    if (!path.empty() && !std::getenv("KALVO_KEEP_SCRATCH")) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as "", just like an empty one; file_exists tells the two
    // apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool file_exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int run_command(const std::string& command, std::string* output, bool merge_stderr)
{
    // The redirection is appended as text, so in a list such as "a; b" it covers only b.
    std::string full = command + (merge_stderr ? " 2>&1" : "");
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    size_t n;
    // The pipe is drained even when output is null, so a talkative command cannot block on a full
    // pipe. Bytes are appended, so what the string already held stays.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output)
            output->append(buffer, n);
    }
    int status = ::pclose(pipe);
    // -1 stands for a shell that did not start or did not exit normally; a command the shell
    // cannot find gives its 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(const std::string& word)
{
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // \' and reopens it: it's becomes 'it'\''s'. An empty word becomes '', still one argument.
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string quoted(std::initializer_list<std::string> words)
{
    // Every word gets a blank before it, so the result can directly follow a command name:
    // "verify" + quoted({"a", "b"}) gives verify 'a' 'b'.
    std::string line;
    for (const std::string& w : words) {
        // Appended in two steps: GCC 12 at -O3 takes " " + a temporary for an overflowing copy.
        line += ' ';
        line += shell_quote(w);
    }
    return line;
}

// Why the server cannot be started in its sandbox here ("" when it can); asked once.
const std::string& sandbox_problem(const std::string& server)
{
    // The first call's server path decides the answer; later calls return it whatever path they
    // pass.
    static const std::string problem = [&server] {
        spawn_options options;
        options.server_path = server;
        spawn_result started = spawn_server(options);
        if (!started.ok)
            return "no sandbox for the server: " + started.error;
        spawn_cleanup(started.server);
        return std::string();
    }();
    return problem;
}

nlohmann::json json_of(const std::string& output)
{
    // With exceptions off, bad JSON comes back as a discarded value; the test is marked failed but
    // carries on with it.
    nlohmann::json j = nlohmann::json::parse(output, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << output;
    return j;
}

bool have_chdman()
{
    return run_command("command -v chdman") == 0;
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string env_or(const char* name, const std::string& fallback)
{
    std::string value = env(name);
    // A variable set to nothing counts as unset and takes the fallback.
    return value.empty() ? fallback : value;
}

std::vector<chdman_track> chdman_tracks(const std::string& chd_path)
{
    std::string text;
    if (run_command("chdman info -v -i " + shell_quote(chd_path), &text) != 0)
        return {};
    std::vector<chdman_track> tracks;
    std::istringstream lines(text);
    std::string line;
    int32_t position = 0;
    while (std::getline(lines, line)) {
        size_t at = line.find("TRACK:");
        if (at == std::string::npos)
            continue;
        int number = 0;
        char type[32] = {}, subtype[32] = {}, pgtype[32] = {}, pgsub[32] = {};
        chdman_track t;
        int fields = std::sscanf(line.c_str() + at,
                                 "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d PREGAP:%d "
                                 "PGTYPE:%31s PGSUB:%31s POSTGAP:%d",
                                 &number, type, subtype, &t.frames, &t.pregap, pgtype, pgsub,
                                 &t.postgap);
        // Only the first four fields are required; one malformed line discards the whole list.
        if (fields < 4)
            return {};
        t.type = type;
        // A 'V' here means FRAMES already includes the pregap, so it is taken off the length.
        // After a track ending at 20, FRAMES 160 with a stored PREGAP of 150 gives start 170,
        // length 10, end 180; FRAMES 10 with an unstored one gives the same.
        t.pregap_stored = pgtype[0] == 'V';
        int32_t stored = t.pregap_stored ? t.pregap : 0;
        t.start = position + t.pregap;
        t.length = t.frames - stored;
        t.end = t.start + t.length + t.postgap;
        position = t.end;
        tracks.push_back(t);
    }
    return tracks;
}

std::string json_schema_problem(const std::string& shape, const std::string& text)
{
    scratch_dir dir;
    write_file(dir / "output.json", text);
    std::string out;
    // Debian's own interpreter: the module is the python3-jsonschema package's.
    const int code = run_command("/usr/bin/python3 " + shell_quote(KALVO_SCHEMA_CHECK) + " " +
                                     shell_quote(KALVO_SCHEMA_DIR) + " " + shell_quote(shape) + " " +
                                     shell_quote(dir / "output.json"),
                                 &out);
    // An empty result means the text passed, so a checker that fails silently needs a message of
    // its own.
    return code == 0 ? std::string() : out.empty() ? "the checker failed" : out;
}

}  // namespace host_test
