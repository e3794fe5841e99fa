// sector_convert.cpp — rebuilds raw sectors from the forms chdman stores.
//
// A CD image keeps every frame as 2352 sector bytes, but a track made from a
// cooked file (an ISO, a MODE2/2336 or a form 1/form 2 track) stores only the
// bytes its file had, at the start of the frame. A drive reads the whole
// sector, so the server puts those bytes where they lie on the disc and
// generates the rest exactly as a mastered disc carries it (ECMA-130):
//
//   kind         stored          generated
//   MODE1        16..2063        sync, header (mode 1), EDC at 2064, zero
//                                2068..2075, P/Q parity 2076..2351
//   MODE2        16..2351        sync, header (mode 2)
//   MODE2_FORM1  24..2071        sync, header (mode 2), subheader 00 00 08 00
//                                twice, EDC over 16..2071 at 2072, P/Q parity
//                                computed with the header read as zero
//   MODE2_FORM2  24..2347        sync, header (mode 2), subheader 00 00 20 00
//                                twice, EDC over 16..2347 at 2348
//
// A form 1 or form 2 track keeps no subheader; the one generated is the plain
// one of its form (data, form 1; form 2), file and channel 0.

#include "disc/sector_convert.h"

#include "cdrom.h"
#include "kalvo_wire.h"

#include <cstring>

namespace {

constexpr size_t SYNC_HEADER_BYTES = 16;
constexpr size_t MODE1_DATA_BYTES = 2048;
constexpr size_t SUBHEADER_AT = 16;
constexpr size_t FORM_DATA_AT = 24;
constexpr size_t MODE1_EDC_AT = 2064;
constexpr size_t MODE1_ZERO_BYTES = 8;
constexpr size_t MODE2_STORED_BYTES = 2336;
constexpr size_t FORM1_EDC_AT = 2072;
constexpr size_t FORM2_DATA_BYTES = 2324;
constexpr size_t FORM2_EDC_AT = 2348;
constexpr uint8_t SUBMODE_FORM1_DATA = 0x08;
constexpr uint8_t SUBMODE_FORM2 = 0x20;

uint8_t bcd(uint32_t value) { return uint8_t((value / 10) * 16 + value % 10); }

// The subheader, written twice as the format repeats it.
void write_subheader(uint8_t* sector, uint8_t submode)
{
    const uint8_t subheader[4] = {0x00, 0x00, submode, 0x00};
    std::memcpy(sector + SUBHEADER_AT, subheader, 4);
    std::memcpy(sector + SUBHEADER_AT + 4, subheader, 4);
}

bool stores_raw(track_kind kind) { return kind == TRACK_RAW || kind == TRACK_MODE2_RAW; }

}  // namespace

void write_sector_header(uint8_t* sector, int32_t s, uint8_t mode)
{
    // Addresses below -150 wrap into the lead-in, as on a disc: a = s + 450150.
    int64_t address = int64_t(s) + 150;
    if (address < 0)
        address += 450000;
    uint32_t a = uint32_t(address);
    uint32_t minutes = a / 4500;
    std::memcpy(sector, cdrom_sync_pattern, sizeof cdrom_sync_pattern);
    sector[12] = uint8_t((a / 45000) * 16 + minutes % 10);
    sector[13] = bcd((a / 75) % 60);
    sector[14] = bcd(a % 75);
    sector[15] = mode;
}

void copy_audio_swapped(uint8_t* dest, const uint8_t* source)
{
    for (size_t i = 0; i < RAW_SECTOR_BYTES; i += 2) {
        dest[i] = source[i + 1];
        dest[i + 1] = source[i];
    }
}

uint8_t sector_mode_of(track_kind kind)
{
    return kind == TRACK_AUDIO || kind == TRACK_MODE1 || kind == TRACK_RAW ? 1 : 2;
}

void place_stored_bytes(uint8_t* sector, const uint8_t* frame, track_kind kind)
{
    switch (kind) {
    case TRACK_AUDIO:
        copy_audio_swapped(sector, frame);
        break;
    case TRACK_MODE1:
        std::memcpy(sector + SYNC_HEADER_BYTES, frame, MODE1_DATA_BYTES);
        break;
    case TRACK_RAW:
    case TRACK_MODE2_RAW:
        std::memcpy(sector, frame, RAW_SECTOR_BYTES);
        break;
    case TRACK_MODE2:
        std::memcpy(sector + SYNC_HEADER_BYTES, frame, MODE2_STORED_BYTES);
        break;
    case TRACK_MODE2_FORM1:
        std::memcpy(sector + FORM_DATA_AT, frame, MODE1_DATA_BYTES);
        break;
    case TRACK_MODE2_FORM2:
        std::memcpy(sector + FORM_DATA_AT, frame, FORM2_DATA_BYTES);
        break;
    }
}

void complete_served_sector(uint8_t* sector, track_kind kind, int32_t s)
{
    if (kind == TRACK_AUDIO)
        return;
    if (stores_raw(kind)) {
        if (sector[1] == 0)
            write_sector_header(sector, s, sector_mode_of(kind));
        return;
    }
    write_sector_header(sector, s, sector_mode_of(kind));
    switch (kind) {
    case TRACK_MODE1:
        store_le32(sector + MODE1_EDC_AT, cdrom_edc(sector, MODE1_EDC_AT));
        std::memset(sector + MODE1_EDC_AT + 4, 0, MODE1_ZERO_BYTES);
        cdrom_ecc_generate(sector);
        break;
    case TRACK_MODE2_FORM1:
        write_subheader(sector, SUBMODE_FORM1_DATA);
        store_le32(sector + FORM1_EDC_AT, cdrom_edc(sector + SUBHEADER_AT, FORM1_EDC_AT - SUBHEADER_AT));
        cdrom_ecc_generate(sector);
        break;
    case TRACK_MODE2_FORM2:
        write_subheader(sector, SUBMODE_FORM2);
        store_le32(sector + FORM2_EDC_AT, cdrom_edc(sector + SUBHEADER_AT, FORM2_EDC_AT - SUBHEADER_AT));
        break;
    default:  // TRACK_MODE2 stores its subheader, EDC and parity
        break;
    }
}

void complete_unserved_sector(uint8_t* sector, track_kind kind, int32_t s)
{
    if (kind != TRACK_AUDIO)
        write_sector_header(sector, s, sector_mode_of(kind));
}
