// The run-length decoder: runs and literal blocks, the stopping rule with its
// overrun, and every way a stream can stop, with where it stops, in each
// build of its fast loop that this processor runs.

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "codec/run_length_paths.h"
#include "tests/support/codec_harness.h"
#include "tests/support/encoders.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;
using test::Concat;
using test::FromHex;

Bytes Repeat(std::uint8_t byte, std::size_t times) { return Bytes(times, byte); }

Bytes Counting(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i + 1);
  return out;
}

// The decoder moves 16 bytes at a time, or 32 where the processor has AVX2;
// DecodeRunLength picks one, and each must decode alike.
enum class Path { kPortable, kWide };

std::string PathName(const testing::TestParamInfo<Path>& info) {
  return info.param == Path::kPortable ? "Portable" : "Wide";
}

class RunLengthDecode : public testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam() == Path::kWide && !RunLengthWideMovesAvailable()) {
      GTEST_SKIP() << "this processor has no 32-byte moves";
    }
  }

  static test::CodecFunction Decoder() {
    return GetParam() == Path::kPortable ? DecodeRunLengthPortable : DecodeRunLengthWide;
  }

  static test::CodecRun RunRunLength(const Bytes& input, std::uint32_t declared,
                                     std::size_t outputSize) {
    return test::RunCodec(Decoder(), input, declared, outputSize);
  }

  // Encodes `data` and decodes the codec data alone, into an output with the
  // room the decoder asks for, which must hold `data` and nothing behind it.
  static void ExpectRoundTrip(const Bytes& data, test::RunLengthStats* stats = nullptr) {
    const Bytes stream = test::EncodeRunLength(data, stats);
    const Bytes input(stream.begin() + kStreamHeaderSize, stream.end());
    const std::size_t room = data.size() + kRunLengthOverrun;
    const test::CodecRun run = RunRunLength(input, static_cast<std::uint32_t>(data.size()), room);
    EXPECT_EQ(run.count, data.size());
    EXPECT_TRUE(run.output == test::ExpectedOutput(data, room));
  }
};

INSTANTIATE_TEST_SUITE_P(EachPath, RunLengthDecode, testing::Values(Path::kPortable, Path::kWide),
                         PathName);

using Vector = test::CodecVector;

TEST_P(RunLengthDecode, DecodesTheReferenceVectors) {
  const Vector vectors[] = {
      {FromHex("80 41"), 3, 3, FromHex("41 41 41"), 2, "the shortest run"},
      {FromHex("81 41"), 4, 4, FromHex("41 41 41 41"), 2, "a run of 4"},
      {FromHex("02 41 42 43 7F"), 3, 3, FromHex("41 42 43"), 4, "7F is never read"},
      {FromHex("00 41 80 42"), 4, 4, FromHex("41 42 42 42"), 4, "a literal, then a run"},
      {FromHex("01 41 42 82 43"), 6, 7, FromHex("41 42 43 43 43 43 43"), 5,
       "the run of 5 ends one byte past D"},
      {FromHex("FF 5A"), 1, 130, Repeat(0x5A, 130), 2, "the longest run, 129 bytes past D"},
      {Concat(FromHex("7F"), Counting(128)), 1, 128, Counting(128), 129,
       "the longest literal block"},
      {FromHex("03 41 42 43 44 45"), 2, 4, FromHex("41 42 43 44"), 5,
       "a literal block that crosses D is finished"},
  };
  for (const Vector& vector : vectors) {
    test::ExpectDecodes(Decoder(), vector, vector.declared + kRunLengthOverrun);
  }
}

TEST_P(RunLengthDecode, StreamsThatStopSayWhyAndWhere) {
  using enum DecodeStatus;
  using enum DecodeItem;
  const struct {
    Bytes input;
    std::uint32_t declared;
    DecodeResult expected;  // status, item, input offset, output offset, detail
    const char* note;
  } cases[] = {
      {FromHex("80 41"), 0, {0, kZeroLength, kNone, 0, 0, 0}, "declared length 0"},
      {{}, 1, {0, kTruncated, kFlagByte, 0, 0, 1}, "no flag byte"},
      {FromHex("80"), 3, {0, kTruncated, kRunValue, 1, 0, 1}, "run without its value"},
      {FromHex("02 41 42"),
       3,
       {0, kTruncated, kLiteralBlock, 1, 0, 1},
       "literal block one byte short"},
      {FromHex("81 41 05"),
       9,
       {0, kTruncated, kLiteralBlock, 3, 4, 6},
       "literal block without its data, after a run"},
      {FromHex("00 41"), 2, {0, kTruncated, kFlagByte, 2, 1, 1}, "second block missing"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    EXPECT_EQ(RunRunLength(entry.input, entry.declared, entry.declared + kRunLengthOverrun).result,
              entry.expected);
  }
}

TEST_P(RunLengthDecode, RoundTripsVariedDataAndSizes) {
  for (test::DataKind kind : test::kAllDataKinds) {
    for (std::size_t size :
         {1u, 2u, 3u, 4u, 5u, 127u, 128u, 129u, 130u, 131u, 133u, 4097u, 70001u}) {
      SCOPED_TRACE(test::DataKindName(kind) + ", " + std::to_string(size) + " bytes");
      ExpectRoundTrip(test::MakeImageLikeData(kind, size, static_cast<std::uint32_t>(size)));
    }
  }
}

TEST_P(RunLengthDecode, RoundTripsEveryRunAndLiteralBlockLength) {
  // For L = 1 to 128, L distinct bytes and then a run of L + 2 bytes of a
  // value the literals never hold, so the runs span 3 to 130.
  Bytes data;
  for (std::size_t length = 1; length <= test::kLiteralBlockMaxLength; ++length) {
    for (std::size_t i = 0; i < length; ++i) data.push_back(static_cast<std::uint8_t>(i));
    data.insert(data.end(), length + 2, 0xFF);
  }
  data.insert(data.end(), 129, 0xFF);  // with the last run before it, 130 and 129

  test::RunLengthStats stats;
  ExpectRoundTrip(data, &stats);
  for (std::size_t length = 3; length <= test::kRunMaxLength; ++length) {
    EXPECT_TRUE(stats.runLengths[length]) << length;
  }
  for (std::size_t length = 1; length <= test::kLiteralBlockMaxLength; ++length) {
    EXPECT_TRUE(stats.literalLengths[length]) << length;
  }
}

// A stream of one block, decoded wholly near the end of the output: each
// block of every length is moved exactly, with nothing written past it into
// the room, and reads no byte past its input.
TEST_P(RunLengthDecode, EveryBlockLengthNearTheEnd) {
  for (std::size_t length = 3; length <= test::kRunMaxLength; ++length) {
    SCOPED_TRACE("run of " + std::to_string(length));
    for (std::uint32_t declared : {std::uint32_t{1}, static_cast<std::uint32_t>(length)}) {
      const Bytes input = {static_cast<std::uint8_t>(0x80 | (length - 3)), 0x5C};
      const std::size_t room = declared + kRunLengthOverrun;
      const test::CodecRun run = RunRunLength(input, declared, room);
      EXPECT_EQ(run.count, length);
      EXPECT_TRUE(run.output == test::ExpectedOutput(Repeat(0x5C, length), room));
    }
  }
  for (std::size_t length = 1; length <= test::kLiteralBlockMaxLength; ++length) {
    SCOPED_TRACE("literal block of " + std::to_string(length));
    const Bytes data = Counting(length);
    const Bytes input = Concat({static_cast<std::uint8_t>(length - 1)}, data);
    const auto declared = static_cast<std::uint32_t>(length);
    const std::size_t room = declared + kRunLengthOverrun;
    const test::CodecRun run = RunRunLength(input, declared, room);
    EXPECT_EQ(run.count, length);
    EXPECT_TRUE(run.output == test::ExpectedOutput(data, room));
  }
}

}  // namespace
}  // namespace kvz
