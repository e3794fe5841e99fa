// image_identity.h — whether an image file's first bytes name its content.
#pragma once

#include <cstdint>

// True when the first n bytes of the image file are a CHD header that carries
// a non-zero content checksum: only then does an equal header prove that a
// re-opened file of the same size is the same image.
bool header_names_content(const uint8_t* header, uint32_t n);
