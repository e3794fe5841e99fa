// The recorded test vectors (docs/vectors/session.json) against both host codecs, without a
// server: every host frame is what the C++ library and the C codec encode for its meaning,
// every server unit parses, in any split, into one unit that decodes to its meaning, and every
// file request's answer is the one both cut from tiny.chd. With the replay against the real
// server (tests/e2e) this keeps the vectors, the server and the host side from drifting apart.

#include "host/peer_codec.h"
#include "kalvo_wire.h"
#include "vector_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using bytes = std::vector<uint8_t>;
using json = nlohmann::json;

// The fixture holds one recorded session and the disc image it refers to. gtest builds a new
// fixture object for each test, so both are loaded anew and no test depends on what another one
// did.
class Vectors : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string dir = vectors_dir();
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the
        // meanings and index into the image without asking whether loading worked.
        ASSERT_TRUE(load_vector_session(dir + "/session.json", session, error)) << error;
        std::ifstream in(dir + "/" + session.image, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // An image that cannot be opened reads as empty and is normally caught here. The size also
        // matters to the file answers: both codecs are given image.size() as the end at which a
        // range is clipped.
        ASSERT_EQ(image.size(), session.image_size) << session.image;
    }

    // Every unit of one direction, with the name of its exchange.
    template <typename Check>
    void each_unit(bool from_host, Check check)
    {
        for (const vector_exchange& x : session.exchanges)
            for (const vector_unit& u : x.units)
                if (u.from_host == from_host) {
                    // The trace ends with this pass, so a failure names its own unit. An ASSERT
                    // inside check returns from check and not from this loop, so the units after a
                    // failed one are still tested.
                    SCOPED_TRACE(x.name + ": " + u.meaning.dump());
                    check(u);
                }
    }

    vector_session session;
    bytes image;
};

// Read callback handed to kalvo_answer_next, with the fixture's image as its context. A range that
// leaves the image is refused before any byte is copied.
bool read_image(void* context, uint32_t offset, uint8_t* out, size_t n)
{
    const bytes& image = *static_cast<const bytes*>(context);
    // The offset is widened before the addition so that the sum cannot wrap where size_t has 32
    // bits: 0xFFFFFF00 plus 1021 would become 765 and look like a valid range. A range that ends
    // exactly at the image's end passes.
    if (uint64_t(offset) + n > image.size())
        return false;
    std::memcpy(out, image.data() + offset, n);
    return true;
}

// What the C++ library encodes for a host frame's meaning.
bytes cpp_encoding(const vector_unit& u, const bytes& image)
{
    const json& m = u.meaning;
    switch (u.type) {
    case MSG_OPEN: return encode_open(m["size"].get<uint32_t>());
    case MSG_READ_SECTOR: return encode_read_sector(m["sector"].get<int32_t>(), m["gap_fill"].get<bool>());
    // A null tag marks a flush sent without payload. It has to be tested first, because get throws
    // on a JSON null.
    case MSG_FLUSH: return m["tag"].is_null() ? encode_frame(MSG_FLUSH, nullptr, 0) : encode_flush(m["tag"].get<uint8_t>());
    // The meaning holds only the offset and the length; the data itself comes from the image, so
    // the frame matches only if the recorded bytes are the image's bytes at that place.
    case MSG_FILE_DATA: {
        const uint32_t offset = m["offset"].get<uint32_t>();
        return encode_file_data(offset, image.data() + offset, m["data_length"].get<size_t>());
    }
    // Statistics and quit frames end up here, as they have no payload. A host frame type that
    // carries one needs its own case, or the bare frame built here will differ from the recorded
    // one.
    default: return encode_frame(u.type, nullptr, 0);
    }
}

// The same with the C codec.
bytes c_encoding(const vector_unit& u, const bytes& image)
{
    const json& m = u.meaning;
    uint8_t out[KALVO_FRAME_MAX];
    // Stays 0 for a type without a case, which gives an empty result that cannot equal a recorded
    // frame. Unlike the C++ switch, this one therefore has to list statistics and quit.
    size_t n = 0;
    switch (u.type) {
    case MSG_OPEN: n = kalvo_encode_open(m["size"].get<uint32_t>(), out, sizeof out); break;
    case MSG_READ_SECTOR:
        n = kalvo_encode_read_sector(m["sector"].get<int32_t>(), m["gap_fill"].get<bool>(), out, sizeof out);
        break;
    case MSG_FLUSH:
        n = m["tag"].is_null() ? kalvo_encode_frame(KALVO_MSG_FLUSH, nullptr, 0, out, sizeof out)
                               : kalvo_encode_flush(m["tag"].get<uint8_t>(), out, sizeof out);
        break;
    case MSG_FILE_DATA: {
        const uint32_t offset = m["offset"].get<uint32_t>();
        n = kalvo_encode_file_data(offset, image.data() + offset, m["data_length"].get<size_t>(), out, sizeof out);
        break;
    }
    case MSG_STATS: n = kalvo_encode_stats(out, sizeof out); break;
    case MSG_QUIT: n = kalvo_encode_quit(out, sizeof out); break;
    }
    return bytes(out, out + n);
}

TEST_F(Vectors, HostFramesAreWhatBothCodecsEncode)
{
    size_t frames = 0;
    each_unit(true, [&](const vector_unit& u) {
        ++frames;
        EXPECT_EQ(u.unit, "frame");
        EXPECT_EQ(cpp_encoding(u, image), u.bytes);
        EXPECT_EQ(c_encoding(u, image), u.bytes);
    });
    // Guards against passing on a session with few or no host frames, where the checks above would
    // hardly run.
    EXPECT_GT(frames, 10u);
}

// The unit a server unit's bytes parse into, fed whole and one byte at a time.
void expect_one_cpp_unit(const vector_unit& u, peer_unit& out)
{
    // The first pass feeds the whole unit in one call, the second makes one call per byte; a
    // 4-byte flush acknowledgement takes one call and then four. The parser is new in each pass,
    // so nothing carries over.
    for (size_t step : {u.bytes.size(), size_t(1)}) {
        unit_parser parser;
        std::vector<peer_unit> units;
        for (size_t at = 0; at < u.bytes.size(); at += step)
            ASSERT_TRUE(parse_units(parser, u.bytes.data() + at, std::min(step, u.bytes.size() - at), units, 0))
                << parser.error;
        ASSERT_EQ(units.size(), 1u) << "fed in pieces of " << step;
        // Bytes still pending would be taken as the start of the next unit on a real line.
        EXPECT_EQ(parser_pending(parser), 0u);
        // The caller gets the unit of the last pass, the one fed byte by byte. It comes back
        // through a parameter because the ASSERT macros need a function that returns void.
        out = std::move(units[0]);
    }
}

// Picks the decoder by unit and type and compares its result with the recorded meaning. A sector
// unit matches no branch; for it the caller's comparison of the payload bytes has to do.
void expect_cpp_meaning(const vector_unit& u, const peer_unit& p)
{
    const json& m = u.meaning;
    if (u.unit == "banner") {
        banner_info b;
        ASSERT_TRUE(decode_banner(p, b));
        // Both sides are built as JSON arrays, so one expectation covers all the fields and prints
        // them together. The flow character becomes a string because JSON would store a char as a
        // number.
        EXPECT_EQ(json({b.major, b.minor, std::string(1, b.flow)}), json({m["major"], m["minor"], m["flow"]}));
    } else if (u.type == MSG_FILE_REQUEST) {
        file_range range;
        ASSERT_TRUE(decode_file_request(p.payload, range));
        EXPECT_EQ(json({range.offset, range.length}), json({m["offset"], m["length"]}));
    } else if (u.type == MSG_TRACK_LIST) {
        std::vector<track_info> tracks;
        ASSERT_TRUE(decode_track_list(p.payload, tracks));
        json list = json::array();
        for (const track_info& t : tracks)
            list.push_back({{"data", t.data}, {"start", t.start}, {"end", t.end}});
        EXPECT_EQ(list, m["tracks"]);
    } else if (u.type == MSG_STATS_REPLY) {
        const server_stats s = decode_stats(p.payload.data());
        // A subset of the fields is compared. The C counterpart checks input_lost where this one
        // checks resend_count.
        EXPECT_EQ(json({s.version, s.pins_set, s.hw_status, s.uart_kind, s.hw_errno, s.resend_count}),
                  json({m["version"], m["pins_set"], m["hw_status"], m["uart_kind"], m["hw_errno"], m["resend_count"]}));
    } else if (u.type == MSG_OPEN_ERROR || u.type == MSG_FLUSH_ACK) {
        ASSERT_EQ(p.payload.size(), 1u);
        // The tag is a number here even for the flush without payload, whose host frame has a null
        // tag: its acknowledgement carries 0.
        EXPECT_EQ(p.payload[0], (u.type == MSG_OPEN_ERROR ? m["code"] : m["tag"]).get<int>());
    }
}

TEST_F(Vectors, ServerUnitsParseAndDecodeInTheCppLibrary)
{
    each_unit(false, [&](const vector_unit& u) {
        peer_unit p;
        // An ASSERT in the helper ends just the helper. This wrapper also leaves the lambda, so a
        // unit that did not parse is not decoded.
        ASSERT_NO_FATAL_FAILURE(expect_one_cpp_unit(u, p));
        EXPECT_EQ(p.kind, u.unit == "banner" ? UNIT_BANNER : u.unit == "sector" ? UNIT_SECTOR : UNIT_FRAME);
        EXPECT_EQ(p.type, u.type);
        // Bytes in front of the payload: type and two length bytes for a frame, the status byte
        // for a sector, none for a banner, whose text is its payload.
        const size_t header = u.unit == "frame" ? 3 : u.unit == "sector" ? 1 : 0;
        EXPECT_EQ(bytes(u.bytes.begin() + ptrdiff_t(header), u.bytes.end()), p.payload);
        expect_cpp_meaning(u, p);
    });
}

void expect_c_meaning(const vector_unit& u, const kalvo_unit& k)
{
    const json& m = u.meaning;
    if (u.unit == "banner") {
        kalvo_banner b{};
        ASSERT_TRUE(kalvo_decode_banner(k.payload, k.length, &b));
        EXPECT_EQ(json({b.major, b.minor, std::string(1, b.flow)}), json({m["major"], m["minor"], m["flow"]}));
    } else if (u.type == MSG_FILE_REQUEST) {
        kalvo_range range{};
        ASSERT_TRUE(kalvo_decode_file_request(k.payload, k.length, &range));
        EXPECT_EQ(json({range.offset, range.length}), json({m["offset"], m["length"]}));
    } else if (u.type == MSG_TRACK_LIST) {
        kalvo_track tracks[99];
        size_t count = 0;
        ASSERT_TRUE(kalvo_decode_track_list(k.payload, k.length, tracks, 99, &count));
        json list = json::array();
        for (size_t i = 0; i < count; ++i)
            list.push_back({{"data", tracks[i].data}, {"start", tracks[i].start}, {"end", tracks[i].end}});
        EXPECT_EQ(list, m["tracks"]);
    } else if (u.type == MSG_STATS_REPLY) {
        kalvo_stats s{};
        ASSERT_TRUE(kalvo_decode_stats(k.payload, k.length, &s));
        EXPECT_EQ(json({s.version, s.pins_set, s.hw_status, s.uart_kind, s.hw_errno, s.input_lost}),
                  json({m["version"], m["pins_set"], m["hw_status"], m["uart_kind"], m["hw_errno"], m["input_lost"]}));
    } else if (u.type == MSG_OPEN_ERROR) {
        uint8_t code = 0;
        ASSERT_TRUE(kalvo_decode_open_error(k.payload, k.length, &code));
        EXPECT_EQ(code, m["code"].get<int>());
    } else if (u.type == MSG_FLUSH_ACK) {
        uint8_t tag = 0;
        ASSERT_TRUE(kalvo_decode_flush_ack(k.payload, k.length, &tag));
        EXPECT_EQ(tag, m["tag"].get<int>());
    }
}

TEST_F(Vectors, ServerUnitsParseAndDecodeInTheCCodec)
{
    each_unit(false, [&](const vector_unit& u) {
        for (size_t step : {u.bytes.size(), size_t(1)}) {
            uint8_t buffer[KALVO_PARSER_BUFFER];
            kalvo_parser parser;
            kalvo_parser_init(&parser, buffer, sizeof buffer);
            kalvo_unit k{};
            size_t at = 0, units = 0;
            while (at < u.bytes.size()) {
                // Advances by what the parser took, not by what it was offered, since one call
                // hands out at most one unit and may stop at its end.
                at += kalvo_parser_feed(&parser, u.bytes.data() + at, std::min(step, u.bytes.size() - at), &k);
                ASSERT_EQ(parser.error, KALVO_PARSE_OK);
                // No unit is complete yet. Fed byte by byte, a 4-byte frame passes here three
                // times before the fourth byte yields it.
                if (k.kind == KALVO_UNIT_NONE)
                    continue;
                ++units;
                EXPECT_EQ(at, u.bytes.size()) << "the unit ended early";
                EXPECT_EQ(k.type, u.type);
                // Decoded before the next feed and while the parser's buffer is still in scope, as
                // the unit refers to its payload by pointer.
                ASSERT_NO_FATAL_FAILURE(expect_c_meaning(u, k));
            }
            EXPECT_EQ(units, 1u) << "fed in pieces of " << step;
        }
    });
}

// Each file request is followed by its answer; both codecs cut it into the same frames.
TEST_F(Vectors, FileAnswersAreWhatBothCodecsCut)
{
    size_t requests = 0;
    for (const vector_exchange& x : session.exchanges) {
        for (size_t i = 0; i < x.units.size(); ++i) {
            const vector_unit& r = x.units[i];
            if (r.from_host || r.type != MSG_FILE_REQUEST)
                continue;
            SCOPED_TRACE(x.name + ": " + r.meaning.dump());
            ++requests;
            const file_range range{r.meaning["offset"].get<uint32_t>(), r.meaning["length"].get<uint32_t>()};
            std::vector<bytes> cpp, c, recorded;
            for (const file_range& piece : cut_file_range(range, image.size()))
                cpp.push_back(encode_file_data(piece.offset, image.data() + piece.offset, piece.length));
            kalvo_answer answer;
            // Unlike cut_file_range, which returns the pieces together, this walks the range step
            // by step: each call reads one piece through read_image and encodes it, and a return
            // of 0 ends the answer.
            kalvo_answer_begin(&answer, {range.offset, range.length}, image.size());
            uint8_t frame[KALVO_FRAME_MAX];
            while (size_t n = kalvo_answer_next(&answer, read_image, &image, frame, sizeof frame))
                c.emplace_back(frame, frame + n);
            // The answer is the unbroken run of file data frames right behind the request. This
            // relies on the recorder, which writes the whole answer before it takes the next unit
            // from the server.
            for (size_t k = i + 1; k < x.units.size() && x.units[k].from_host && x.units[k].type == MSG_FILE_DATA; ++k)
                recorded.push_back(x.units[k].bytes);
            // Comparing whole lists checks the number, order and cut points of the frames as well
            // as their bytes.
            EXPECT_EQ(cpp, recorded);
            EXPECT_EQ(c, recorded);
        }
    }
    EXPECT_GT(requests, 3u);
}

}  // namespace
