// Pure units of the format: CRC-16, the map and huff worked examples, Huffman
// tables from bad code lengths, the LZMA dictionary size.
#include "chd_test_util.h"

#include "bitstream.h"
#include "codec.h"
#include "crc16.h"
#include "huffman.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // Comparing i + 1 with the size drops a lone last digit and stays correct for an empty string,
    // where size() - 1 would wrap.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Crc16, Vectors)
{
    struct vector_case {
        std::vector<uint8_t> input;
        uint16_t crc;
    };
    // Empty input returns the CRC's starting value, 0xFFFF, and the digits 1 to 9 give the usual
    // check value 0x29B1 for polynomial 0x1021. The huff test below expects the same 0x402A for
    // its 4096 bytes of 0x55.
    const vector_case cases[] = {
        {{}, 0xFFFF},
        {{0x00}, 0xE1F0},
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x29B1},
        {std::vector<uint8_t>(12, 0), 0x84F9},
        {std::vector<uint8_t>(4096, 0), 0xEFDF},
        {std::vector<uint8_t>(4096, 0x55), 0x402A},
    };
    for (const vector_case& c : cases)
        EXPECT_EQ(c.crc, crc16(c.input.data(), c.input.size())) << c.input.size() << " bytes";
}

TEST(LzmaDictionary, SizedFromTheHunk)
{
    // Pairs of hunk size and dictionary size. The expected size is the smallest 2^n or 3 * 2^n
    // that holds the hunk, with a floor of 4096: 4097 goes to 6144 (3 * 2048), and 18816 is above
    // 16384 and goes to 24576 (3 * 8192). An exact fit such as 65536 is kept; one byte more moves
    // to 98304.
    const uint32_t cases[][2] = {{1, 4096},       {4096, 4096},     {4097, 6144},
                                 {18816, 24576},  {19584, 24576},   {65536, 65536},
                                 {65537, 98304},  {2u << 20, 2u << 20},
                                 {(2u << 20) + 1, 3u << 20}};
    for (const auto& c : cases)
        EXPECT_EQ(c[1], lzma_dictionary_size(c[0])) << c[0];
}

// A raw image of 32 hunks of 4096 bytes made with createraw -c lzma,zlib: the
// header and the compressed map exactly as chdman wrote them, hunk data zero.
std::vector<uint8_t> worked_example_file()
{
    // The map starts at 4517 with a 16-byte header and 33 bytes (0x21) of compressed data, so the
    // file ends at 4517 + 16 + 33 = 4566.
    std::vector<uint8_t> f(4566, 0);
    std::memcpy(f.data(), "MComprHD", 8);
    put_be(f, 8, 124, 4);
    put_be(f, 12, 5, 4);
    put_be(f, 16, CHD_MAKE_TAG('l', 'z', 'm', 'a'), 4);
    put_be(f, 20, CHD_MAKE_TAG('z', 'l', 'i', 'b'), 4);
    put_be(f, 32, 32 * 4096, 8);
    put_be(f, 40, 4517, 8);
    put_be(f, 56, 4096, 4);
    put_be(f, 60, 512, 4);
    std::vector<uint8_t> map = from_hex(
        "00000021" "00000000007c" "beb5" "0d020000"
        "233043014031021d432d84b50154e5440aa2df6055ebff00a77efff3f2005900a8");
    std::memcpy(f.data() + 4517, map.data(), map.size());
    return f;
}

TEST(CompressedMap, WorkedExampleGivesTheListedReads)
{
    memory_file f(worked_example_file());
    chd_file* chd;
    // The map CRC covers every decoded type, length, offset and hunk CRC.
    ASSERT_EQ(CHDERR_NONE, open_memory(f, &chd));
    EXPECT_EQ(32u, chd_get_header(chd)->totalhunks);
    EXPECT_EQ(12u, chd_get_header(chd)->mapentrybytes);
    struct hunk_read {
        uint32_t hunk;
        read_record read;
    };
    // The stored hunks lie back to back from offset 124: 124 + 85 = 209, and so on up to 4495 + 22
    // = 4517, where the map starts. Hunks 4 and 26 repeat the read of hunk 3, and 28 to 30 those
    // of 0 to 2, because a copy reads its original.
    const hunk_read cases[] = {
        {0, {124, 85}},   {1, {209, 85}},   {2, {294, 85}},   {3, {379, 20}},
        {4, {379, 20}},   {26, {379, 20}},  {27, {399, 4096}}, {28, {124, 85}},
        {29, {209, 85}},  {30, {294, 85}},  {31, {4495, 22}},
    };
    std::vector<uint8_t> hunk(4096);
    for (const hunk_read& c : cases) {
        f.clear_log();
        // The data are zeros, so the decode fails; only the reads matter here.
        EXPECT_NE(CHDERR_NONE, chd_read(chd, c.hunk, hunk.data()));
        ASSERT_EQ(1u, f.reads.size()) << "hunk " << c.hunk;
        EXPECT_EQ(c.read, f.reads[0]) << "hunk " << c.hunk;
    }
    chd_close(chd);
}

TEST(CompressedMap, DamagedMapFailsTheOpen)
{
    struct damage {
        const char* name;
        size_t at;
        uint8_t value;
    };
    // Offsets count from the map at 4517: the CRC is at +10, the two bit widths at +12 and +13,
    // and the compressed data start at +16. Each value differs from the byte in the intact map,
    // for instance 0xBF against 0xBE.
    const damage cases[] = {
        {"map crc", 4517 + 10, 0xBF},
        {"tree", 4517 + 16, 0x24},
        {"a length", 4517 + 16 + 20, 0x00},
        {"lengthbits above 32", 4517 + 12, 33},
        {"selfbits above 32", 4517 + 13, 40},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> bytes = worked_example_file();
        bytes[d.at] = d.value;
        memory_file f(std::move(bytes));
        chd_file* chd;
        EXPECT_EQ(CHDERR_DECOMPRESSION_ERROR, open_memory(f, &chd));
        // chd is not initialised here, so this holds only if a failed open stores null itself; the
        // close count shows that it also closes the file.
        EXPECT_EQ(nullptr, chd);
        EXPECT_EQ(1, f.close_calls);
    }
}

// What createraw -c none makes of 40960 zero bytes: a header and ten zero
// map entries, the map ending exactly at the end of the file.
TEST(RawMap, MapMayEndTheFile)
{
    std::vector<uint8_t> f(164, 0);
    std::memcpy(f.data(), "MComprHD", 8);
    put_be(f, 8, 124, 4);
    put_be(f, 12, 5, 4);
    put_be(f, 32, 40960, 8);
    put_be(f, 40, 124, 8);
    put_be(f, 56, 4096, 4);
    put_be(f, 60, 512, 4);
    memory_file whole(f);
    chd_file* chd;
    ASSERT_EQ(CHDERR_NONE, open_memory(whole, &chd));
    EXPECT_EQ(4u, chd_get_header(chd)->mapentrybytes);
    whole.clear_log();
    // The 0xEE fill proves that the zeros found below were written by chd_read, which serves a
    // zero map entry without touching the file.
    std::vector<uint8_t> hunk(4096, 0xEE);
    EXPECT_EQ(CHDERR_NONE, chd_read(chd, 9, hunk.data()));
    EXPECT_EQ(std::vector<uint8_t>(4096, 0), hunk);
    EXPECT_TRUE(whole.reads.empty());
    chd_close(chd);

    f.pop_back();
    memory_file short_by_one(f);
    EXPECT_EQ(CHDERR_INVALID_FILE, open_memory(short_by_one, &chd));
}

TEST(HuffCodec, WorkedExampleDecodes)
{
    std::vector<uint8_t> src = {0x21, 0x2e, 0x7a, 0x5a, 0x7d};
    // The five bytes carry 40 of the 45 tree bits. The zero fill supplies the other five and then
    // 4096 one-bit codes of 0, each decoding to 0x55. Together that is 4141 bits, or 517.6 bytes.
    src.resize(518, 0);
    hunk_codec codec;
    ASSERT_EQ(CHDERR_NONE, hunk_codec_create(CHD_CODEC_HUFF, 4096, &codec));
    std::vector<uint8_t> out(4096, 0);
    ASSERT_EQ(CHDERR_NONE, codec.decode(codec.state, src.data(), uint32_t(src.size()),
                                        out.data(), 4096));
    EXPECT_EQ(std::vector<uint8_t>(4096, 0x55), out);
    EXPECT_EQ(0x402A, crc16(out.data(), out.size()));
    // 45 tree bits + 4096 data bits need 518 bytes; one less overflows.
    EXPECT_EQ(CHDERR_DECOMPRESSION_ERROR,
              codec.decode(codec.state, src.data(), 517, out.data(), 4096));
    hunk_codec_release(&codec);
}

TEST(Huffman, CanonicalCodesOfTheMapExample)
{
    uint16_t lookup[256];
    huffman_decoder d;
    huffman_init(d, 16, 8, lookup);
    d.lengths[0] = 1;
    d.lengths[1] = 2;
    d.lengths[2] = 3;
    d.lengths[3] = 4;
    d.lengths[8] = 4;
    ASSERT_TRUE(huffman_build(d));
    // sym0 = 1, sym1 = 01, sym2 = 001, sym3 = 0000, sym8 = 0001
    const uint8_t stream[] = {0b10100100, 0b00000100};
    bitstream bits(stream, sizeof stream);
    bool bad = false;
    for (int want : {0, 1, 2, 3, 8})
        EXPECT_EQ(want, huffman_decode(d, bits, &bad));
    EXPECT_FALSE(bad);
}

TEST(Huffman, BadCodeLengthsAreRejectedOrDetected)
{
    uint16_t lookup[256];
    huffman_decoder d;
    struct lengths_case {
        const char* name;
        std::vector<uint8_t> lengths;
    };
    // The last case has an even count at each length but asks for 1/2 + 1/2 + 1/4 + 1/4 = 1.5
    // times the code space, so a parity check alone would let it pass.
    const lengths_case rejected[] = {
        {"odd count of a length", {2}},
        {"three codes of length 1", {1, 1, 1}},
        {"longer than maxbits", {9, 9}},
        {"oversubscribed", {1, 1, 2, 2}},
    };
    for (const lengths_case& c : rejected) {
        SCOPED_TRACE(c.name);
        // Starting over clears the lengths of the previous case; the third 1 of {1, 1, 1} would
        // otherwise stay behind {9, 9}.
        huffman_init(d, 16, 8, lookup);
        std::memcpy(d.lengths, c.lengths.data(), c.lengths.size());
        EXPECT_FALSE(huffman_build(d));
    }
    // Two codes of length 2 leave half the table uncovered: accepted, but a
    // code landing there is reported, never read as garbage.
    huffman_init(d, 16, 8, lookup);
    // The codes are 00 and 01, and the 0xFF below starts with 11, in the part without a code.
    d.lengths[0] = d.lengths[1] = 2;
    ASSERT_TRUE(huffman_build(d));
    const uint8_t ones[] = {0xFF};
    bitstream bits(ones, 1);
    bool bad = false;
    huffman_decode(d, bits, &bad);
    EXPECT_TRUE(bad);
}

TEST(Bitstream, MsbFirstZeroPastTheEndAndOverflow)
{
    const uint8_t data[] = {0xA5, 0x0F};
    bitstream bits(data, sizeof data);
    EXPECT_EQ(0u, bits.read(0));
    EXPECT_EQ(0x5u, bits.read(3));
    // The 13 bits left are 0 0101 0000 1111, across the byte boundary. Using up exactly 16 bits is
    // not yet an overflow; the next read is one, and it returns zeros.
    EXPECT_EQ(0x050Fu, bits.read(13));
    EXPECT_FALSE(bits.overflowed());
    EXPECT_EQ(0u, bits.read(32));
    EXPECT_TRUE(bits.overflowed());
}

}  // namespace
