// image_model.h — the replies a disc must get, worked out from the CHD file itself.
#pragma once

#include <string>

#include "host/disc_model.h"

namespace tool {

// The replies the image's own decode here implies, for verify without a reference; false (error
// says why) when the file is no CD image this machine can decode.
bool load_image_model(const std::string& path, host::disc_model& model, std::string& error);

}  // namespace tool
