// vector_file.h — the recorded test vectors of docs/vectors (session.json) as the tests read
// them: exchanges of units in both directions, each with its bytes on the line and what they
// mean. docs/vectors/README.md describes the file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct vector_unit {
    bool from_host = false;
    std::string unit;             // "frame", "sector" or "banner"
    uint8_t type = 0;             // frame letter or sector status byte; 0 for the banner
    std::vector<uint8_t> bytes;   // the whole unit as it crosses the line
    size_t varies_from = SIZE_MAX;  // bytes from this offset on differ from run to run
    nlohmann::json meaning;
};

struct vector_exchange {
    std::string name;
    std::string note;
    bool exact_requests = false;  // the server's file requests are the recorded ones, in order
    std::vector<vector_unit> units;
};

struct vector_session {
    std::string image;  // file name, beside session.json
    uint64_t image_size = 0;
    std::vector<vector_exchange> exchanges;
};

std::string to_hex(const uint8_t* bytes, size_t n);
bool from_hex(const std::string& text, std::vector<uint8_t>& out);

// Loads session.json; false with error set when it cannot be read or has the wrong shape.
bool load_vector_session(const std::string& path, vector_session& out, std::string& error);

// The vectors' directory: $KALVO_VECTORS, else docs/vectors of the source tree.
std::string vectors_dir();
