// local_chd.h — a CHD file on this machine, open with the CHD library.
#pragma once

#include <cstdio>
#include <string>

#include "chd.h"

namespace tool {

struct local_chd {
    FILE* stream = nullptr;
    core_file file{};
    chd_file* chd = nullptr;
    local_chd() = default;
    ~local_chd();
    local_chd(const local_chd&) = delete;
    local_chd& operator=(const local_chd&) = delete;
};
// The library's answer; CHDERR_FILE_NOT_FOUND when the file cannot be opened at all.
chd_error open_local_chd(const std::string& path, local_chd& image);

}  // namespace tool
