// vector_file.cpp — reads docs/vectors/session.json for the vector tests and their recorder.

#include "vector_file.h"

#include <cstdlib>
#include <fstream>

namespace {

using json = nlohmann::json;

// Missing keys take a default that the checks below then judge: no "from" or no "hex" fails the
// unit. On failure u may be partly filled.
bool read_unit(const json& j, vector_unit& u, std::string& error)
{
    const std::string from = j.value("from", "");
    if (from != "host" && from != "server") {
        error = "a unit from neither host nor server";
        return false;
    }
    u.from_host = from == "host";
    u.unit = j.value("unit", "");
    const std::string type = j.value("type", "");
    if (u.unit == "sector")
        u.type = type == "D1" ? 0xD1 : 0xA1;
    else if (u.unit == "frame" && type.size() == 1)
        u.type = uint8_t(type[0]);
    else if (u.unit != "banner") {
        error = "a unit of unknown kind " + u.unit + " " + type;
        return false;
    }
    // from_hex accepts "" as zero bytes, so emptiness needs its own test.
    if (!from_hex(j.value("hex", ""), u.bytes) || u.bytes.empty()) {
        error = "bad hex in a " + u.unit;
        return false;
    }
    // Without the key the offset stays SIZE_MAX, beyond the end of any unit, so no byte counts as
    // varying.
    u.varies_from = j.value("varies_from", SIZE_MAX);
    u.meaning = j.value("meaning", json::object());
    return true;
}

}  // namespace

std::string to_hex(const uint8_t* bytes, size_t n)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 15];
    }
    return text;
}

bool from_hex(const std::string& text, std::vector<uint8_t>& out)
{
    auto digit = [](char c) {
        // Upper-case digits give -1 and are refused; to_hex writes lower case only.
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    // Clearing first means an odd length leaves out empty, while a bad digit leaves the bytes
    // decoded before it.
    out.clear();
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // For "a1" this is 10 << 4 | 1, or 161.
        out.push_back(uint8_t(high << 4 | low));
    }
    return true;
}

bool load_vector_session(const std::string& path, vector_session& out, std::string& error)
{
    std::ifstream in(path);
    // With exceptions turned off, bad JSON and a file that did not open both come back as a
    // discarded value.
    const json j = json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = path + ": not a JSON object";
        return false;
    }
    const json image = j.value("image", json::object());
    out.image = image.value("file", "");
    out.image_size = image.value("size", uint64_t(0));
    for (const json& e : j.value("exchanges", json::array())) {
        vector_exchange x;
        x.name = e.value("name", "");
        x.note = e.value("note", "");
        x.exact_requests = e.value("requests", "") == "exact";
        for (const json& u : e.value("units", json::array())) {
            x.units.emplace_back();
            if (!read_unit(u, x.units.back(), error)) {
                error = path + ", exchange " + x.name + ": " + error;
                return false;
            }
        }
        // Exchanges are appended and out is never cleared, so pass a fresh session; after a
        // failure it still holds those read before the bad one.
        out.exchanges.push_back(std::move(x));
    }
    if (out.image.empty() || out.exchanges.empty()) {
        error = path + ": no image or no exchanges";
        return false;
    }
    return true;
}

std::string vectors_dir()
{
    const char* dir = std::getenv("KALVO_VECTORS");
    // Only an unset variable selects the built-in directory; one set to "" is returned as it is.
    return dir ? dir : KALVO_VECTORS_DIR;
}
