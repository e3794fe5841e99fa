// track_table.h — the image's CD tracks laid out on the host's line of sector
// numbers, built from the track metadata at every open.
#pragma once

#include "chd.h"
#include "kalvo_wire.h"

#include <cstddef>
#include <cstdint>

// How a track's frames are stored, and so how a sector is rebuilt from one.
// Every kind but TRACK_AUDIO is a data track in the track list.
enum track_kind : uint8_t {
    TRACK_AUDIO = 0,        // AUDIO: served byte-swapped
    TRACK_MODE1 = 1,        // MODE1: 2048 user bytes; sync, header, EDC, ECC generated
    TRACK_RAW = 2,          // MODE1_RAW and unknown types: 2352 bytes as stored
    TRACK_MODE2_RAW = 3,    // MODE2_RAW: 2352 bytes as stored, a mode 2 track
    TRACK_MODE2 = 4,        // MODE2, MODE2_FORM_MIX: 2336 bytes behind sync and header
    TRACK_MODE2_FORM1 = 5,  // MODE2_FORM1: 2048 user bytes of form 1
    TRACK_MODE2_FORM2 = 6,  // MODE2_FORM2: 2324 user bytes of form 2
};

struct track_entry {
    int32_t start;             // INDEX 01: first sector of the track proper
    int32_t end;               // one past the postgap
    int32_t length;            // sectors served from the image, starting at start
    int32_t chd_frame_offset;  // stored frame that holds sector start
    track_kind kind;
    // A stored pregap: the stored_pregap sectors before start are served
    // from the frames before chd_frame_offset, rebuilt as pregap_kind.
    int32_t stored_pregap = 0;
    track_kind pregap_kind = TRACK_AUDIO;
};

// The track kind a metadata TYPE names (only the exact strings match).
track_kind kind_of(const char* type);

constexpr int MAX_TRACKS = KALVO_MAX_TRACKS;
constexpr uint32_t TRACK_TEXT_BYTES = 256;
// A whole MSG_TRACK_LIST frame of MAX_TRACKS entries.
constexpr size_t TRACK_LIST_MAX_BYTES = KALVO_REPLY_HEAD + KALVO_TRACK_LIST_MAX_BYTES;

// The fields of one metadata text. Fields after the first mismatch keep
// their cleared values (0 or empty).
struct track_text {
    int32_t track;
    char type[32];
    char subtype[32];
    int32_t frames;
    int32_t pregap;
    char pgtype[32];
    char pgsub[32];
    int32_t postgap;
};

// Parses a CHT2 text (extended) or an old CHTR text into a cleared record.
void parse_track_text(const char* text, bool extended, track_text& out);

// Copies the text of metadata entry (tag, index), at most outlen bytes:
// CHDERR_NONE when the entry exists, CHDERR_INVALID_DATA when the chain is
// invalid (it loops, or runs longer than a CD needs), another error when the
// entry cannot be had. The seam between the layout and the CHD reader.
using metadata_reader = chd_error (*)(void* context, uint32_t tag, uint32_t index, char* out,
                                      uint32_t outlen);

// build_track_table's answer for metadata that no track list can be made of.
constexpr int TRACKS_INVALID = -1;

// Fills table (MAX_TRACKS entries) and returns the number of entries (0 to 99), or
// TRACKS_INVALID for an invalid chain or a track whose end would come before
// its start: a host takes such a list for bytes out of step, so it is never
// sent. No lock held.
int build_track_table(chd_file* image, track_entry* table);
int build_track_table_from(metadata_reader read, void* context, track_entry* table);

// The MSG_TRACK_LIST frame for the first count entries (TRACK_LIST_MAX_BYTES
// suffice); returns its length.
size_t encode_track_list(const track_entry* table, int count, uint8_t* frame);

// Sends MSG_TRACK_LIST for the first count entries of table.
void send_track_list(const track_entry* table, int count);
