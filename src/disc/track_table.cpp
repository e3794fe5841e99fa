// track_table.cpp — lays the CD track metadata out as the sector line that the
// host addresses, and sends it as the track list.
//
// Sector 0 is the first sector of track 1's pregap. Every track's pregap
// begins at the previous track's end, which already includes that track's
// postgap. The image stores each track's frames back to back, padded to a
// multiple of 4, so a track's first stored frame is a multiple of 4. A stored
// pregap (PGTYPE starting with 'V') lies at the head of the track's frames;
// start stays at INDEX 01 and the pregap is served from those frames, rebuilt
// by the kind PGTYPE names after its 'V'.

#include "disc/track_table.h"

#include "link/link.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// One "KEY:value" field of the metadata text; exactly one of number and text
// is set.
struct text_field {
    const char* key;
    int32_t* number;
    char* text;  // 32 bytes
};

const char* skip_space(const char* p)
{
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// A decimal integer like "%d"; null when no digits follow.
const char* parse_number(const char* p, int32_t& value)
{
    char* end = nullptr;
    long parsed = std::strtol(p, &end, 10);
    if (end == p)
        return nullptr;
    value = int32_t(parsed);
    return end;
}

// A token like "%31s": at most 31 characters are kept; the rest of a longer
// token is skipped, so the fields after it still parse.
const char* parse_token(const char* p, char* text)
{
    p = skip_space(p);
    if (*p == '\0')
        return nullptr;
    size_t n = 0;
    for (; *p != '\0' && !std::isspace(static_cast<unsigned char>(*p)); ++p)
        if (n < 31)
            text[n++] = *p;
    text[n] = '\0';
    return p;
}

// Matches the fields in order, the way sscanf matches
// "TRACK:%d TYPE:%31s ...": white space between fields is optional, and the
// first mismatch ends the parse.
void parse_fields(const char* p, const text_field* fields, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            p = skip_space(p);
        size_t key_length = std::strlen(fields[i].key);
        if (std::strncmp(p, fields[i].key, key_length) != 0)
            return;
        p += key_length;
        p = fields[i].number ? parse_number(p, *fields[i].number) : parse_token(p, fields[i].text);
        if (p == nullptr)
            return;
    }
}

chd_error read_chd_metadata(void* context, uint32_t tag, uint32_t index, char* out, uint32_t outlen)
{
    return chd_get_metadata(static_cast<chd_file*>(context), tag, index, out, outlen, nullptr,
                            nullptr, nullptr);
}

// Signed 32-bit sums that wrap instead of overflowing: the metadata comes from
// the image and may hold any numbers.
int32_t add32(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int32_t sub32(int32_t a, int32_t b) { return int32_t(uint32_t(a) - uint32_t(b)); }

struct kind_name {
    const char* type;
    track_kind kind;
};

const kind_name KIND_NAMES[] = {
    {"AUDIO", TRACK_AUDIO},
    {"MODE1", TRACK_MODE1},
    {"MODE1_RAW", TRACK_RAW},
    {"MODE2_RAW", TRACK_MODE2_RAW},
    {"MODE2", TRACK_MODE2},
    {"MODE2_FORM_MIX", TRACK_MODE2},
    {"MODE2_FORM1", TRACK_MODE2_FORM1},
    {"MODE2_FORM2", TRACK_MODE2_FORM2},
};

}  // namespace

track_kind kind_of(const char* type)
{
    for (const kind_name& k : KIND_NAMES)
        if (std::strcmp(type, k.type) == 0)
            return k.kind;
    return TRACK_RAW;
}

void parse_track_text(const char* text, bool extended, track_text& out)
{
    // Every field is cleared, TYPE included: an entry whose text does not
    // parse as far as TYPE is then TRACK_RAW, never the previous entry's kind.
    std::memset(&out, 0, sizeof out);
    const text_field fields[] = {
        {"TRACK:", &out.track, nullptr},     {"TYPE:", nullptr, out.type},
        {"SUBTYPE:", nullptr, out.subtype},  {"FRAMES:", &out.frames, nullptr},
        {"PREGAP:", &out.pregap, nullptr},   {"PGTYPE:", nullptr, out.pgtype},
        {"PGSUB:", nullptr, out.pgsub},      {"POSTGAP:", &out.postgap, nullptr},
    };
    parse_fields(text, fields, extended ? 8 : 4);
}

int build_track_table_from(metadata_reader read, void* context, track_entry* table)
{
    int32_t position = 0;    // sector number where the next pregap begins
    int32_t frame_base = 0;  // stored frame where the next track's frames begin
    for (int i = 0; i < MAX_TRACKS; ++i) {
        char text[TRACK_TEXT_BYTES] = {};
        chd_error found = read(context, CDROM_TRACK_METADATA2_TAG, uint32_t(i), text,
                               TRACK_TEXT_BYTES - 1);
        bool extended = found == CHDERR_NONE;
        if (!extended && found != CHDERR_INVALID_DATA)
            found = read(context, CDROM_TRACK_METADATA_TAG, uint32_t(i), text, TRACK_TEXT_BYTES - 1);
        if (found == CHDERR_INVALID_DATA)
            return TRACKS_INVALID;
        if (found != CHDERR_NONE)
            return i;
        text[TRACK_TEXT_BYTES - 1] = '\0';
        track_text fields;
        parse_track_text(text, extended, fields);

        int32_t stored_pregap = fields.pgtype[0] == 'V' ? fields.pregap : 0;
        track_entry& entry = table[i];
        entry.start = add32(position, fields.pregap);
        entry.length = sub32(fields.frames, stored_pregap);
        entry.end = add32(add32(entry.start, entry.length), fields.postgap);
        entry.chd_frame_offset = add32(frame_base, stored_pregap);
        entry.kind = kind_of(fields.type);
        entry.stored_pregap = stored_pregap;
        entry.pregap_kind = stored_pregap != 0 ? kind_of(fields.pgtype + 1) : entry.kind;
        if (entry.end < entry.start)
            return TRACKS_INVALID;

        position = entry.end;
        frame_base = add32(frame_base, int32_t((int64_t(fields.frames) + 3) / 4 * 4));
    }
    return MAX_TRACKS;
}

int build_track_table(chd_file* image, track_entry* table)
{
    return build_track_table_from(read_chd_metadata, image, table);
}

size_t encode_track_list(const track_entry* table, int count, uint8_t* frame)
{
    kalvo_track tracks[MAX_TRACKS];
    for (int k = 0; k < count; ++k)
        tracks[k] = {table[k].kind != TRACK_AUDIO, table[k].start, table[k].end};
    return kalvo_encode_track_list(tracks, size_t(count), frame, TRACK_LIST_MAX_BYTES);
}

void send_track_list(const track_entry* table, int count)
{
    uint8_t frame[TRACK_LIST_MAX_BYTES];
    send_encoded_frame(frame, encode_track_list(table, count, frame));
}
