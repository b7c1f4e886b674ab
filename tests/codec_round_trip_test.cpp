// Every codec through the frame: what its encoder writes decodes back to the
// data at every size that matters to it and at the largest declared length,
// and every stream cut short at any byte is truncated.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decode_stream.h"
#include "tests/support/codec_harness.h"
#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;
using test::DataKind;
using test::FromHex;

// Wrapped in a named function because CodecCase::encode is a plain function pointer that takes
// only the data, so the symbol size has to be fixed here.
Bytes Huffman8(const Bytes& data) { return test::HuffmanStream(data, {.symbolSize = 8}); }
Bytes Huffman4(const Bytes& data) { return test::HuffmanStream(data, {.symbolSize = 4}); }

// One codec as the three tests below see it. A codec added to Codecs() gets all three without
// further code.
struct CodecCase {
  const char* name;
  Bytes (*encode)(const Bytes& data);
  // Set for diff16 alone, whose elements are two bytes: 5 bytes of data come back as 4, and 1 byte
  // as none.
  bool wholeHalfwords;             // decodes an odd length's data less its last byte
  // For LZ77, for example, 17, 18 and 19 lie around a reference of 18 bytes, and 4095 to 4097
  // around 4096.
  std::vector<std::size_t> sizes;  // the lengths around the codec's own limits
  DataKind largest;                // the data of the largest declared length
  // Whole streams, header word included, so the cuts fall inside the header as well as in the
  // codec's data.
  std::vector<Bytes> cut;          // streams that are cut short at every byte
};

// The streams in hex reach cases by hand, some of them decoding past their declared length. The
// second LZ77 one declares 2 bytes but gives 19, a literal and a reference of 18; the run-length
// one declares 5 and gives 7, two literals and a run of 0x82 - 0x80 + 3 = 5.
std::vector<CodecCase> Codecs() {
  using test::MakeImageLikeData;
  // Used only for a stream to be cut; the round trips of huffman4 go through Huffman4, which
  // leaves sparePairs at its default.
  test::HuffmanOptions spare;
  spare.symbolSize = 4;
  spare.sparePairs = 3;
  return {
      {"stored",
       [](const Bytes& data) { return test::EncodeStored(data); },
       false,
       {1, 2, 3, 4, 5, 4097, 70001},
       DataKind::kNoise,
       {FromHex("00 03 00 00 41 42 43"),
        test::EncodeStored(MakeImageLikeData(DataKind::kNoise, 40))}},
      {"lz77",
       [](const Bytes& data) { return test::EncodeLz77(data); },
       false,
       {1, 2, 3, 4, 5, 17, 18, 19, 21, 100, 4095, 4096, 4097, 70001},
       DataKind::kTiles,
       {FromHex("10 08 00 00 20 41 42 30 01"), FromHex("10 02 00 00 40 41 F0 00"),
        test::EncodeLz77(MakeImageLikeData(DataKind::kFewSymbols, 300, 5)),
        test::EncodeLz77(MakeImageLikeData(DataKind::kTiles, 400, 6))}},
      {"huffman8",
       Huffman8,
       false,
       {1, 2, 3, 4, 5, 31, 32, 33, 255, 256, 1000, 4097, 65536},
       DataKind::kNoise,  // the full 256-leaf tree and eight bits a byte
       {test::Concat(test::StreamHeaderBytes(0x28, 33),
                     FromHex("02 80 41 C0 42 43 01 00 00 00 00 00 00 60")),
        Huffman8(MakeImageLikeData(DataKind::kNoise, 200, 8)),
        Huffman8(MakeImageLikeData(DataKind::kFlat, 5, 9))}},
      {"huffman4",
       Huffman4,
       false,
       {1, 2, 3, 4, 5, 31, 32, 33, 255, 256, 1000, 4097, 65536},
       DataKind::kGradient,
       {test::HuffmanStream(MakeImageLikeData(DataKind::kFewSymbols, 120, 9), spare),
        Huffman4(MakeImageLikeData(DataKind::kNoise, 300, 10))}},
      {"run-length",
       [](const Bytes& data) { return test::EncodeRunLength(data); },
       false,
       {1, 2, 3, 4, 5, 127, 128, 129, 130, 131, 133, 4097, 70001},
       DataKind::kLongRuns,
       {FromHex("30 05 00 00 01 41 42 82 43"),
        test::EncodeRunLength(MakeImageLikeData(DataKind::kLongRuns, 2000, 5)),
        test::EncodeRunLength(MakeImageLikeData(DataKind::kNoise, 300, 6))}},
      {"diff8",
       [](const Bytes& data) { return test::EncodeDiff8(data); },
       false,
       {1, 2, 3, 4, 5, 6, 7, 255, 256, 257, 4097, 70001},
       DataKind::kGradient,
       {FromHex("81 05 00 00 10 01 02 FF 05"),
        test::EncodeDiff8(MakeImageLikeData(DataKind::kNoise, 100, 5))}},
      {"diff16",
       [](const Bytes& data) { return test::EncodeDiff16(data); },
       true,
       {1, 2, 3, 4, 5, 6, 7, 255, 256, 257, 4097, 70001},
       DataKind::kGradient,
       {FromHex("82 06 00 00 00 01 02 00 FF FF"),
        test::EncodeDiff16(MakeImageLikeData(DataKind::kGradient, 100, 6))}},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CodecCase. Without it a failure would show the parameter as raw bytes of the struct.
void PrintTo(const CodecCase& codec, std::ostream* out) { *out << codec.name; }

// What a stream of `data` decodes to.
Bytes Decoded(const CodecCase& codec, const Bytes& data) {
  // The integer division drops an odd last byte: 5 / 2 * 2 is 4, and 1 / 2 * 2 is 0, which gives
  // the empty result that VariedDataAndSizes looks for.
  if (!codec.wholeHalfwords) return data;
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2 * 2));
}

class CodecRoundTrip : public testing::TestWithParam<CodecCase> {};

TEST_P(CodecRoundTrip, VariedDataAndSizes) {
  const CodecCase& codec = GetParam();
  for (DataKind kind : test::kAllDataKinds) {
    for (std::size_t size : codec.sizes) {
      SCOPED_TRACE(test::DataKindName(kind) + ", " + std::to_string(size) + " bytes");
      // The size doubles as the seed, so each length has its own data and a failure repeats with
      // the same bytes.
      const Bytes data = test::MakeImageLikeData(kind, size, static_cast<std::uint32_t>(size));
      const test::FrameRun run = test::DecodeThroughFrame(codec.encode(data));
      const Bytes expected = Decoded(codec, data);
      // One byte is no whole 16-bit element.
      EXPECT_EQ(run.result.status,
                expected.empty() ? DecodeStatus::kZeroLength : DecodeStatus::kOk);
      // Checked after a refusal too: where `expected` is empty, the run must have given no bytes.
      EXPECT_TRUE(run.bytes == expected);
      EXPECT_TRUE(run.restUntouched);
    }
  }
}

TEST_P(CodecRoundTrip, LargestDeclaredLength) {
  const CodecCase& codec = GetParam();
  // kMaxDeclaredLength is 2^24 - 1, an odd number, so diff16 is expected to give one byte less,
  // 16,777,214.
  const Bytes data = test::MakeImageLikeData(codec.largest, kMaxDeclaredLength, 3);
  const test::FrameRun run = test::DecodeThroughFrame(codec.encode(data));
  // Fatal, so that a failed decode reports its result and stops before the bytes are compared.
  ASSERT_TRUE(run.result.ok()) << run.result;
  EXPECT_TRUE(run.bytes == Decoded(codec, data));
}

TEST_P(CodecRoundTrip, TruncationAtEveryByte) {
  for (const Bytes& stream : GetParam().cut) test::ExpectEveryTruncationInvalid(stream);
}

// Codecs() runs while the tests are being registered, so the encoders that build the `cut` streams
// have already run when the first test starts.
INSTANTIATE_TEST_SUITE_P(AllCodecs, CodecRoundTrip, testing::ValuesIn(Codecs()),
                         [](const testing::TestParamInfo<CodecCase>& info) {
                           std::string name = info.param.name;
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name, and each must be unique: "run-length" becomes
                           // "runlength". A codec name with a space would need more than this.
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace kvz
