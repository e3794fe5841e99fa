// test_support.h — shared pieces of the host tests: scratch directories, running commands, and
// the track layout that chdman's own metadata gives.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/peer.h"

namespace host_test {

// A fresh directory under the temporary directory, removed when the object goes.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Runs a shell command; returns its exit status (-1 when it did not exit) and its standard output
// (standard error too, when merge_stderr).
int run_command(const std::string& command, std::string* output = nullptr, bool merge_stderr = true);

// Quotes a word for the shell.
std::string shell_quote(const std::string& word);

// The words quoted for the shell, each after a blank.
std::string quoted(std::initializer_list<std::string> words);

// A program's output parsed as one JSON value; a test failure (and a discarded value) when it is
// none.
nlohmann::json json_of(const std::string& output);

bool have_chdman();

// Why text (one JSON object, or one a line) does not fit docs/schema/SHAPE.schema.json: "" when
// it fits; the checker's words when it does not, or when it cannot run (no python3-jsonschema).
std::string json_schema_problem(const std::string& shape, const std::string& text);

// Why the server cannot be started in its sandbox here ("" when it can); asked once.
const std::string& sandbox_problem(const std::string& server);

// The environment variable, or "" when unset.
std::string env(const char* name);
// The environment variable, or fallback when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback);

// One track as chdman's CHT2 text describes it, laid out the way the server lays it out.
struct chdman_track {
    std::string type;
    int32_t frames = 0;
    int32_t pregap = 0;
    bool pregap_stored = false;
    int32_t postgap = 0;
    int32_t start = 0;
    int32_t length = 0;
    int32_t end = 0;
};

// Reads the CD track metadata that `chdman info -v` prints for a CHD. Empty on failure.
std::vector<chdman_track> chdman_tracks(const std::string& chd_path);

}  // namespace host_test
