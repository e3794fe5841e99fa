// devices.cpp — the serial adapters plugged in, by the names udev gives them under
// /dev/serial/by-id: stable across reboots and replugging, unlike ttyUSB numbers, so the name to
// give --device.

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/options.h"
#include "tool/commands.h"

namespace tool {

namespace {

// Lists the entries of one directory of device links, as text lines or as one JSON object.
// run_devices picks the directory, list_adapters resolves each link to the device behind it and
// sorts by name, and run_devices then prints the result in either form. Nothing is sent to a
// server, and an empty list still ends with EXIT_OK.
constexpr const char* BY_ID = "/dev/serial/by-id";

// device stays empty when the link cannot be resolved; the JSON then shows null and the text
// "(dangling)".
struct adapter {
    std::string name, path, device;
};

std::vector<adapter> list_adapters(const std::string& directory)
{
    namespace fs = std::filesystem;
    std::vector<adapter> found;
    std::error_code error;
    // With an error code passed in, a missing directory gives an empty loop instead of an
    // exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, error)) {
        // A successful call clears error, so one dangling link does not mark the entries after it.
        fs::path target = fs::canonical(entry.path(), error);
        found.push_back({entry.path().filename().string(), entry.path().string(),
                         error ? std::string() : target.string()});
    }
    // Directory iteration has no defined order.
    std::sort(found.begin(), found.end(),
              [](const adapter& a, const adapter& b) { return a.name < b.name; });
    return found;
}

}  // namespace

int run_devices(const tool_options& options)
{
    const char* override_dir = std::getenv("KALVO_SERIAL_BY_ID");
    // A variable that is set but empty counts as unset.
    const std::string directory = override_dir && *override_dir ? override_dir : BY_ID;
    std::vector<adapter> adapters = list_adapters(directory);
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const adapter& a : adapters)
            list.push_back({{"name", a.name},
                            {"path", a.path},
                            {"device", a.device.empty() ? nlohmann::json() : nlohmann::json(a.device)}});
        nlohmann::json json = {{"schema", JSON_SCHEMA}, {"directory", directory}, {"devices", list}};
        std::printf("%s\n", json.dump(2).c_str());
        return EXIT_OK;
    }
    if (adapters.empty())
        std::printf("no serial adapters found (%s is empty or missing)\n", directory.c_str());
    for (const adapter& a : adapters)
        std::printf("%s -> %s\n", a.path.c_str(), a.device.empty() ? "(dangling)" : a.device.c_str());
    return EXIT_OK;
}

}  // namespace tool
