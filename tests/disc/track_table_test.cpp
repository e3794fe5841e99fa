// The track layout from metadata texts, fed through the metadata seam.

#include "disc/track_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The table the layout under test is written into.
track_entry table[MAX_TRACKS];

// Metadata entries by index; an empty text means "no entry with this tag".
struct fake_metadata {
    std::vector<std::string> cht2;
    std::vector<std::string> chtr;
    // Filled only by lookups with the newer tag, so falling back to the old tag does not list an
    // index twice.
    std::vector<uint32_t> asked;  // indices looked up
    int invalid_from = -1;        // lookups from this index on find the chain invalid
};

// Stands in for the CHD reader. It finds its data through context, picks the list by tag and
// answers in the order a caller can tell apart: invalid chain first, then no entry, then the text.
chd_error read_fake(void* context, uint32_t tag, uint32_t index, char* out, uint32_t outlen)
{
    auto& fake = *static_cast<fake_metadata*>(context);
    if (tag == CDROM_TRACK_METADATA2_TAG)
        fake.asked.push_back(index);
    // Tested before the texts and for both tags, so an invalid chain wins over an entry that
    // exists. The sign is checked first because -1 converted to uint32_t would be a huge index.
    if (fake.invalid_from >= 0 && index >= uint32_t(fake.invalid_from))
        return CHDERR_INVALID_DATA;
    const auto& texts = tag == CDROM_TRACK_METADATA2_TAG ? fake.cht2 : fake.chtr;
    if (index >= texts.size() || texts[index].empty())
        return CHDERR_METADATA_NOT_FOUND;
    // strncpy writes no terminator when the text fills outlen, so the texts used here have to be
    // shorter than that.
    std::strncpy(out, texts[index].c_str(), outlen);
    return CHDERR_NONE;
}

// Builds a newer-style entry. A pgtype with a leading V says the pregap is stored in the image and
// counted in FRAMES; without it the pregap only moves the track on the disc. Each entry says
// TRACK:1, even in a list of several, because the expected tables follow the lookup index and not
// this number.
std::string cht2(const char* type, int frames, int pregap, const char* pgtype, int postgap)
{
    return "TRACK:1 TYPE:" + std::string(type) + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype +
           " PGSUB:NONE POSTGAP:" + std::to_string(postgap);
}

struct expected_track {
    int32_t start, end, length, frame_offset;
    track_kind kind;
    int32_t stored_pregap = 0;
    // Reads the member declared above it, so kind has to stay in front. A case that leaves this
    // out expects the pregap to have the track's own kind.
    track_kind pregap_kind = kind;
};

// The two lists share one index: where cht2 has no entry, the one at the same place in chtr is
// used.
struct layout_case {
    const char* name;
    std::vector<std::string> cht2;
    std::vector<std::string> chtr;
    std::vector<expected_track> tracks;
};

void PrintTo(const layout_case& c, std::ostream* out) { *out << c.name; }

class TrackLayout : public testing::TestWithParam<layout_case> {};

TEST_P(TrackLayout, MatchesExpectedEntries)
{
    const layout_case& c = GetParam();
    // The last two values are the empty lookup log and the -1 that keeps the chain valid.
    fake_metadata fake{c.cht2, c.chtr, {}, -1};
    int count = build_track_table_from(read_fake, &fake, table);
    // Must stop the test on a mismatch, since the loop indexes the expected tracks by the returned
    // count.
    ASSERT_EQ(count, int(c.tracks.size()));
    // The table is shared by the tests and not cleared between them, so only its first count
    // entries belong to this case.
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("track " + std::to_string(i));
        EXPECT_EQ(table[i].start, c.tracks[i].start);
        EXPECT_EQ(table[i].end, c.tracks[i].end);
        EXPECT_EQ(table[i].length, c.tracks[i].length);
        EXPECT_EQ(table[i].chd_frame_offset, c.tracks[i].frame_offset);
        EXPECT_EQ(table[i].kind, c.tracks[i].kind);
        EXPECT_EQ(table[i].stored_pregap, c.tracks[i].stored_pregap);
        EXPECT_EQ(table[i].pregap_kind, c.tracks[i].pregap_kind);
    }
}

// Disc position and image position advance separately, because each track is padded in the image
// to a multiple of 4 frames. In stored_pregap the first track has 1001 frames and takes up 1004.
// The second starts on the disc at 1001 + 150 = 1151 and in the image at 1004 + 150 = 1154, with
// 5000 - 150 = 4850 frames of its own. When the pregap is not stored, the image offset stays 1004
// and all 5000 frames count. A postgap extends the end but not the length.
const layout_case layout_cases[] = {
    {"single_mode1", {cht2("MODE1", 1000, 0, "MODE1", 0)}, {}, {{0, 1000, 1000, 0, TRACK_MODE1}}},
    {"stored_pregap",
     {cht2("MODE1", 1001, 0, "MODE1", 0), cht2("AUDIO", 5000, 150, "VAUDIO", 0)},
     {},
     {{0, 1001, 1001, 0, TRACK_MODE1}, {1151, 6001, 4850, 1154, TRACK_AUDIO, 150}}},
    // The stored pregap keeps the kind its PGTYPE names, whatever the track's.
    {"stored_pregap_of_its_own_kind",
     {cht2("MODE2_FORM1", 20, 4, "VMODE2_FORM1", 0), cht2("MODE1", 30, 2, "VAUDIO", 0),
      cht2("AUDIO", 10, 3, "VMODE1_RAW", 0)},
     {},
     {{4, 20, 16, 4, TRACK_MODE2_FORM1, 4, TRACK_MODE2_FORM1},
      {22, 50, 28, 22, TRACK_MODE1, 2, TRACK_AUDIO},
      {53, 60, 7, 55, TRACK_AUDIO, 3, TRACK_RAW}}},
    {"every_type_chdman_writes",
     {cht2("MODE1", 4, 0, "MODE1", 0), cht2("MODE1_RAW", 4, 0, "MODE1", 0),
      cht2("MODE2", 4, 0, "MODE1", 0), cht2("MODE2_FORM1", 4, 0, "MODE1", 0),
      cht2("MODE2_FORM2", 4, 0, "MODE1", 0), cht2("MODE2_FORM_MIX", 4, 0, "MODE1", 0),
      cht2("MODE2_RAW", 4, 0, "MODE1", 0), cht2("AUDIO", 4, 0, "MODE1", 0)},
     {},
     {{0, 4, 4, 0, TRACK_MODE1}, {4, 8, 4, 4, TRACK_RAW}, {8, 12, 4, 8, TRACK_MODE2},
      {12, 16, 4, 12, TRACK_MODE2_FORM1}, {16, 20, 4, 16, TRACK_MODE2_FORM2},
      {20, 24, 4, 20, TRACK_MODE2}, {24, 28, 4, 24, TRACK_MODE2_RAW}, {28, 32, 4, 28, TRACK_AUDIO}}},
    {"pregap_not_stored",
     {cht2("MODE1", 1001, 0, "MODE1", 0), cht2("AUDIO", 5000, 150, "AUDIO", 0)},
     {},
     {{0, 1001, 1001, 0, TRACK_MODE1}, {1151, 6151, 5000, 1004, TRACK_AUDIO}}},
    {"postgap_moves_later_tracks",
     {cht2("MODE1", 1001, 0, "MODE1", 150), cht2("AUDIO", 5000, 150, "AUDIO", 0)},
     {},
     {{0, 1151, 1001, 0, TRACK_MODE1}, {1301, 6301, 5000, 1004, TRACK_AUDIO}}},
    {"old_style_entries_have_no_gaps",
     {},
     {"TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:1001",
      "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:300"},
     {{0, 1001, 1001, 0, TRACK_RAW}, {1001, 1301, 300, 1004, TRACK_AUDIO}}},
    {"cht2_preferred_per_index",
     {cht2("MODE2_RAW", 40, 0, "MODE2_RAW", 0)},
     {"TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:999", "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:8"},
     {{0, 40, 40, 0, TRACK_MODE2_RAW}, {40, 48, 8, 40, TRACK_AUDIO}}},
    {"only_exact_type_strings", {cht2("AUDIOX", 4, 0, "AUDIO", 0), cht2("MODE1/2048", 4, 0, "MODE1", 0)},
     {}, {{0, 4, 4, 0, TRACK_RAW}, {4, 8, 4, 4, TRACK_RAW}}},
    // TYPE is cleared per entry: a broken second entry does not inherit AUDIO.
    {"unparsed_type_is_raw",
     {cht2("AUDIO", 8, 0, "AUDIO", 0), "TRACK:2 KIND:AUDIO FRAMES:8"},
     {},
     {{0, 8, 8, 0, TRACK_AUDIO}, {8, 8, 0, 8, TRACK_RAW}}},
    {"no_entries", {}, {}, {}},
    // Hostile numbers wrap in 32 bits instead of overflowing; read_sector
    // copes with whatever entries come out.
    {"hostile_numbers",
     {cht2("MODE1", -5, -150, "VMODE1", INT32_MAX), cht2("AUDIO", INT32_MAX, 10, "AUDIO", 0),
      cht2("AUDIO", 4, 0, "AUDIO", 0)},
     {},
     {{-150, INT32_MAX - 5, 145, -150, TRACK_MODE1, -150},
      {INT32_MIN + 4, 3, INT32_MAX, 0, TRACK_AUDIO},
      {3, 7, 4, INT32_MIN, TRACK_AUDIO}}},
};

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TrackLayout, testing::ValuesIn(layout_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A host takes a track list with a track that ends before it starts for
// bytes out of step, so none is ever built; nor is one from a chain the CHD
// reader found invalid (a loop, or more entries than a CD needs), whichever
// lookup finds it.
TEST(TrackLayout, InvalidMetadataGivesNoTable)
{
    struct invalid_case {
        const char* name;
        std::vector<std::string> cht2;
        int invalid_from;
    };
    // The first four fail on their numbers: 100 - 40 ends at 60 behind a start of 100, 100 - 101
    // ends at -1, a stored pregap of 20 in 10 frames starts at 20 and ends at 10, and INT32_MAX +
    // 10 wraps negative. In the last one the lookup of index 2, which would normally just end the
    // list, fails and discards two good tracks.
    const invalid_case cases[] = {
        {"negative_frames", {cht2("MODE1", 100, 0, "MODE1", 0), cht2("AUDIO", -40, 0, "AUDIO", 0)}, -1},
        {"negative_postgap", {cht2("AUDIO", 100, 0, "AUDIO", -101)}, -1},
        {"stored_pregap_longer_than_the_track", {cht2("AUDIO", 10, 20, "VAUDIO", 0)}, -1},
        {"end_wraps_past_int32_max", {cht2("AUDIO", INT32_MAX, 0, "AUDIO", 0), cht2("AUDIO", 10, 0, "AUDIO", 0)},
         -1},
        {"chain_invalid_at_once", {cht2("AUDIO", 10, 0, "AUDIO", 0)}, 0},
        {"chain_invalid_after_two", {cht2("AUDIO", 10, 0, "AUDIO", 0), cht2("AUDIO", 10, 0, "AUDIO", 0)}, 2},
    };
    for (const invalid_case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_metadata fake{c.cht2, {}, {}, c.invalid_from};
        EXPECT_EQ(build_track_table_from(read_fake, &fake, table), TRACKS_INVALID);
    }
    // A track of no frames ends where it starts: that is a list a host takes.
    fake_metadata empty{{cht2("AUDIO", 0, 0, "AUDIO", 0)}, {}, {}, -1};
    // Start and end are both 0 here, so only an end strictly below the start may be refused.
    EXPECT_EQ(build_track_table_from(read_fake, &empty, table), 1);
}

TEST(TrackLayout, StopsAtNinetyNineWithoutAskingForTheHundredth)
{
    fake_metadata fake;
    // One entry more than the table may take, so the limit and not the end of the metadata stops
    // the build.
    for (int i = 0; i < 100; ++i)
        fake.cht2.push_back(cht2("AUDIO", 10, 0, "AUDIO", 0));
    EXPECT_EQ(build_track_table_from(read_fake, &fake, table), 99);
    // Calling back() on an empty vector is undefined, hence the assertion that stops the test.
    ASSERT_FALSE(fake.asked.empty());
    // Index 98 is the 99th track; the limit has to be checked before the next lookup, not after
    // it.
    EXPECT_EQ(fake.asked.back(), 98u);
    EXPECT_EQ(table[98].start, 98 * 10);
    // Ten frames are padded to twelve in the image, so the offset reaches 1176 while the disc
    // start is 980.
    EXPECT_EQ(table[98].chd_frame_offset, 98 * 12);
}

TEST(TrackText, LongTokensAreCutAndLaterFieldsStillParse)
{
    std::string long_type(40, 'M');
    std::string text = "TRACK:3 TYPE:" + long_type +
                       " SUBTYPE:RW FRAMES:77 PREGAP:5 PGTYPE:V" + std::string(50, 'X') +
                       " PGSUB:RW POSTGAP:9";
    track_text fields;
    parse_track_text(text.c_str(), true, fields);
    // 31 characters of each long token are kept and the rest is consumed; left unread, it would
    // stand where SUBTYPE is expected and end the parse there.
    EXPECT_EQ(std::string(fields.type), std::string(31, 'M'));
    EXPECT_EQ(std::string(fields.subtype), "RW");
    EXPECT_EQ(fields.frames, 77);
    EXPECT_EQ(fields.pregap, 5);
    // The V counts towards the 31 characters, which leaves room for 30 of the 50 X.
    EXPECT_EQ(std::string(fields.pgtype), std::string("V").append(30, 'X'));
    EXPECT_EQ(fields.postgap, 9);
}

TEST(TrackText, FieldsAfterTheFirstMismatchStayCleared)
{
    track_text fields;
    // Fields are matched in order, not searched for by name: PREGAP:x is no number, so the
    // well-formed PGTYPE and POSTGAP behind it are not reached.
    parse_track_text("TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:300 PREGAP:x PGTYPE:VAUDIO POSTGAP:7",
                     true, fields);
    EXPECT_EQ(fields.frames, 300);
    EXPECT_EQ(fields.pregap, 0);
    EXPECT_EQ(fields.pgtype[0], '\0');
    EXPECT_EQ(fields.postgap, 0);

    // The old format stops after FRAMES even when more text follows.
    parse_track_text("TRACK:1 TYPE:AUDIO SUBTYPE:NONE FRAMES:300 PREGAP:150 PGTYPE:VAUDIO", false,
                     fields);
    EXPECT_EQ(fields.frames, 300);
    EXPECT_EQ(fields.pregap, 0);
    EXPECT_EQ(fields.pgtype[0], '\0');
}

// A frame is the tag 'T', a 16-bit length and the payload, low bytes first. The payload is a track
// count and then 9 bytes per track: data flag, start and end. One track gives 1 + 9 = 10 bytes and
// a frame of 13, three give 28 and 31.
TEST(TrackList, PayloadCarriesDataFlagStartAndEnd)
{
    const track_entry tracks[] = {
        {0, 1000, 1000, 0, TRACK_MODE1},
        {1151, 6001, 4850, 1154, TRACK_AUDIO},
        {6001, -2, 1, 7000, TRACK_RAW},
    };
    uint8_t frame[TRACK_LIST_MAX_BYTES];
    // Points past the tag and the length into the same buffer, so it shows whichever list was
    // encoded last.
    const uint8_t* const payload = frame + 3;
    ASSERT_EQ(encode_track_list(tracks, 1, frame), 13u);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 13),
              (std::vector<uint8_t>{'T', 10, 0, 0x01, 0x01, 0, 0, 0, 0, 0xE8, 0x03, 0, 0}));

    ASSERT_EQ(encode_track_list(tracks, 3, frame), 31u);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + 3), (std::vector<uint8_t>{'T', 28, 0}));
    EXPECT_EQ(payload[0], 3);
    // Skips the count and the first track. 1151 is 0x047F and 6001 is 0x1771; the end of -2 checks
    // that negative positions go out in two's complement.
    EXPECT_EQ(std::vector<uint8_t>(payload + 10, payload + 28),
              (std::vector<uint8_t>{0x00, 0x7F, 0x04, 0, 0, 0x71, 0x17, 0, 0,  //
                                    0x01, 0x71, 0x17, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
