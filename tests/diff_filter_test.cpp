// The difference unfilter: 8-bit and 16-bit running sums, the odd-length
// rule, the element-size parameter, and the streams that stop, with where.

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "tests/support/codec_harness.h"
#include "tests/support/encoders.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;
using test::FromHex;

// Checks the running-sum decoder against fixed bytes at two levels. The lower one calls
// UnfilterDiff directly: Unfilter binds the element size into a function of the shape the shared
// harness runs, and tables hold the expected bytes or stop results. The upper one puts a stream
// header before the data and decodes through the frame, so the element size comes from the type
// byte instead of an argument.
test::CodecFunction Unfilter(std::uint8_t elementSize) {
  return [elementSize](const std::uint8_t* in, std::size_t inSize, std::uint32_t length,
                       std::uint8_t* out, std::size_t outSize) {
    return UnfilterDiff(in, inSize, length, out, outSize, elementSize);
  };
}

test::CodecRun RunUnfilter(const Bytes& input, std::uint32_t declared, std::size_t outputSize,
                           std::uint8_t elementSize) {
  return test::RunCodec(Unfilter(elementSize), input, declared, outputSize);
}

// Pairs a decoding with the width it is meant for, since one size value selects 8-bit elements but
// several select 16-bit ones.
struct Vector {
  bool eightBit;
  test::CodecVector decoding;
};

TEST(DiffFilterDecode, DecodesTheReferenceVectors) {
  // Sums keep only the element's own width: in the first row 06 + FF gives 05, and the next 03
  // makes 08. In the carry row, little-endian 00FF + 0001 = 0100 is stored as 00 01.
  const Vector vectors[] = {
      {true, {FromHex("05 01 FF 03"), 4, 4, FromHex("05 06 05 08"), 4, "8-bit wrap-around"}},
      {true, {FromHex("10 01 02 FF 05"), 5, 5, FromHex("10 11 13 12 17"), 5, "8-bit, length 5"}},
      {true, {FromHex("7F 01"), 1, 1, FromHex("7F"), 1, "one 8-bit element"}},
      {false,
       {FromHex("00 01 02 00 FF FF 33"), 7, 6, FromHex("00 01 02 01 01 01"), 6,
        "16-bit, odd length: 33 is never read"}},
      {false,
       {FromHex("01 00 01 00 77"), 5, 4, FromHex("01 00 02 00"), 4,
        "16-bit, length 5: two elements"}},
      {false, {FromHex("34 12 99"), 3, 2, FromHex("34 12"), 2, "one 16-bit element"}},
      {false,
       {FromHex("FF 00 01 00"), 4, 4, FromHex("FF 00 00 01"), 4,
        "16-bit sums carry into the high byte"}},
      {false, {FromHex("FF FF 02 00"), 4, 4, FromHex("FF FF 01 00"), 4, "16-bit wrap-around"}},
  };
  for (const Vector& vector : vectors) {
    // 8 selects 8-bit elements; every other value, 16-bit ones.
    const std::vector<std::uint8_t> sixteenBitSizes{0, 16, 24, 1, 255};
    const std::vector<std::uint8_t> elementSizes =
        vector.eightBit ? std::vector<std::uint8_t>{8} : sixteenBitSizes;
    for (std::uint8_t elementSize : elementSizes) {
      SCOPED_TRACE("element size " + std::to_string(elementSize));
      test::ExpectDecodes(Unfilter(elementSize), vector.decoding, vector.decoding.declared);
    }
  }
}

TEST(DiffFilterDecode, StreamsThatStopSayWhyAndWhere) {
  using enum DecodeStatus;
  using enum DecodeItem;
  const struct {
    Bytes input;
    std::uint32_t declared;
    std::uint8_t elementSize;
    std::size_t outputSize;
    // When truncated, both offsets give the start of the element that could not be read, and the
    // detail counts its missing bytes: 1 for a 16-bit element with one byte left, 2 with none. For
    // kNoRoom the detail is the output size needed: at declared length 5, that is 5 for 8-bit
    // elements but 4 for 16-bit ones.
    DecodeResult expected;  // status, item, input offset, output offset, detail
    Bytes written;          // what the output holds after it
    const char* note;
  } cases[] = {
      {FromHex("01 02"), 0, 8, 4, {0, kZeroLength, kNone, 0, 0, 0}, {}, "8-bit, length 0"},
      {FromHex("01 02"), 0, 16, 4, {0, kZeroLength, kNone, 0, 0, 0}, {}, "16-bit, length 0"},
      {FromHex("01 02"),
       1,
       16,
       4,
       {0, kZeroLength, kNone, 0, 0, 0},
       {},
       "16-bit, length 1: no whole element"},
      {FromHex("01 02 03"),
       4,
       8,
       4,
       {0, kTruncated, kElement, 3, 3, 1},
       FromHex("01 03 06"),
       "8-bit element missing"},
      {FromHex("01 02 03"),
       4,
       16,
       4,
       {0, kTruncated, kElement, 2, 2, 1},
       FromHex("01 02"),
       "16-bit element cut in half"},
      {FromHex("01 02 03 04"),
       6,
       16,
       6,
       {0, kTruncated, kElement, 4, 4, 2},
       FromHex("01 02 04 06"),
       "16-bit element missing"},
      {FromHex("01 02 03 04 05"),
       5,
       8,
       4,
       {0, kNoRoom, kNone, 0, 0, 5},
       {},
       "output one byte short"},
      {FromHex("01 02 03 04 05"),
       5,
       16,
       3,
       {0, kNoRoom, kNone, 0, 0, 4},
       {},
       "output short of the whole elements"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    const test::CodecRun run =
        RunUnfilter(entry.input, entry.declared, entry.outputSize, entry.elementSize);
    EXPECT_EQ(run.result, entry.expected);
    // Elements summed before a truncation stay in the output, whereas a zero length or too little
    // room stops the decoder before it writes.
    EXPECT_EQ(run.output, test::ExpectedOutput(entry.written, entry.outputSize));
  }
}

TEST(DiffFilterStream, HeaderBitsZeroAndOneChooseTheElementSize) {
  // The same four bytes as 8-bit and as 16-bit differences.
  const Bytes eightBit = FromHex("01 03 06 0A");
  const Bytes sixteenBit = FromHex("01 02 04 06");
  // Low bits 01 mean 8-bit; 00, 10 and 11 mean 16-bit. So 0x8D sums 1, 3, 6, 10, while 0x87 sums
  // 0201 + 0403 = 0604, stored as 04 06.
  const struct {
    std::uint8_t typeByte;
    const Bytes& expected;
  } cases[] = {
      {0x81, eightBit},   {0x85, eightBit},   {0x8D, eightBit},    // bits 2-3 play no part
      {0x80, sixteenBit}, {0x82, sixteenBit}, {0x83, sixteenBit},  // 0, 16, 24
      {0x87, sixteenBit}, {0x8C, sixteenBit},
  };
  for (const auto& entry : cases) {
    // Without the cast the trace would show the byte as a character.
    SCOPED_TRACE(static_cast<int>(entry.typeByte));
    const Bytes stream =
        test::Concat(test::StreamHeaderBytes(entry.typeByte, 4), FromHex("01 02 03 04"));
    const test::FrameRun run = test::DecodeThroughFrame(stream);
    EXPECT_EQ(run.count, 4u);
    EXPECT_EQ(run.bytes, entry.expected);
  }
}

}  // namespace
}  // namespace kvz
