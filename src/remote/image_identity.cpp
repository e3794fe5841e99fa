// image_identity.cpp — whether the first bytes of an image file name its
// content, so that a cache of its ranges may outlive a re-open.
//
// Two images of the same size can have byte-identical headers: chdman leaves
// the SHA-1 fields of an uncompressed image zero, and then the header of a
// disc says nothing about its data. Only a header that carries a content
// checksum tells two images apart: v5 raw SHA-1 and SHA-1, v4 SHA-1 and raw
// SHA-1, v3 MD5 and SHA-1 (parent checksums name another file and do not
// count). Header integers are big-endian.

#include "remote/image_identity.h"

namespace {

struct checksum_field {
    uint32_t offset;
    uint32_t length;
};

struct version_checksums {
    uint32_t version;
    checksum_field fields[2];
};

const version_checksums CHECKSUMS[] = {
    {5, {{64, 20}, {84, 20}}},
    {4, {{48, 20}, {88, 20}}},
    {3, {{44, 16}, {80, 20}}},
};

constexpr uint8_t CHD_MAGIC[8] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};

bool any_set(const uint8_t* header, uint32_t n, checksum_field field)
{
    if (field.offset + field.length > n)
        return false;
    for (uint32_t i = 0; i < field.length; ++i)
        if (header[field.offset + i] != 0)
            return true;
    return false;
}

}  // namespace

bool header_names_content(const uint8_t* header, uint32_t n)
{
    if (n < 16)
        return false;
    for (uint32_t i = 0; i < sizeof CHD_MAGIC; ++i)
        if (header[i] != CHD_MAGIC[i])
            return false;
    uint32_t version = uint32_t(header[12]) << 24 | uint32_t(header[13]) << 16 |
                       uint32_t(header[14]) << 8 | header[15];
    for (const version_checksums& v : CHECKSUMS)
        if (v.version == version)
            return any_set(header, n, v.fields[0]) || any_set(header, n, v.fields[1]);
    return false;
}
