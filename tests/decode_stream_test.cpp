// The stream frame: header word, stored data, dispatch, the room it gives the
// destination, and the streams that stop.

#include "codec/decode_stream.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "tests/support/address_space.h"
#include "tests/support/codec_harness.h"
#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

using test::Bytes;
using test::FromHex;

struct Decoded {
  std::uint32_t count;
  Bytes bytes;  // the first `count` bytes of the destination
};

Decoded Decode(const Bytes& stream, std::size_t destinationSize = 4096) {
  ByteBuffer destination;
  EXPECT_TRUE(destination.Allocate(destinationSize));
  const std::uint32_t count =
      DecodeStream(static_cast<std::uint32_t>(stream.size()), stream.data(), destination);
  return {count, Bytes(destination.data(), destination.data() + count)};
}

TEST(StreamHeader, SplitsParameterTypeAndLength) {
  const Bytes bytes = FromHex("87 03 02 01");
  const StreamHeader header = ParseStreamHeader(bytes.data());
  EXPECT_EQ(header.parameter, 7);
  EXPECT_EQ(header.type, 8);
  EXPECT_EQ(header.declaredLength, 0x010203u);
}

// What the frame tells the programs of each type: its names, its element,
// the room it is given.
TEST(StreamTypes, NamesElementsAndRoom) {
  struct Case {
    std::uint8_t type;
    std::uint8_t parameter;
    const char* name;
    const char* dataName;
    std::uint32_t elementSize;
    std::size_t roomFor100;
  };
  const Case cases[] = {
      {0, 0, "stored", "stored", 1, 100},
      {kTypeLz77, 0, "lz77", "LZ77", 1, 100 + kLz77Overrun},
      {kTypeHuffman, 8, "huffman", "Huffman", 1, 100},
      {kTypeRunLength, 0, "run-length", "run-length", 1, 100 + kRunLengthOverrun},
      {kTypeDiffFilter, 1, "difference", "difference-filter", 1, 100},
      {kTypeDiffFilter, 2, "difference", "difference-filter", 2, 100},
      {kTypeDiffFilter, 0, "difference", "difference-filter", 2, 100},
      {kTypeDiffFilter, 5, "difference", "difference-filter", 1, 100},  // bits 0-1 only
      {9, 1, "stored", "stored", 1, 100},
      {15, 2, "stored", "stored", 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.type} << "/" << int{c.parameter});
    const StreamHeader header{c.parameter, c.type, 100};
    EXPECT_STREQ(StreamTypeName(c.type), c.name);
    EXPECT_STREQ(StreamDataName(c.type), c.dataName);
    EXPECT_EQ(StreamElementSize(header), c.elementSize);
    EXPECT_EQ(StreamRoom(header), c.roomFor100);
  }
}

// The bound on what a stream decodes to holds for the densest streams the
// test encoders write of each type.
TEST(StreamTypes, NoStreamDecodesToMoreThanTheBound) {
  const Bytes zeros(1 << 20, 0);
  const Bytes streams[] = {test::EncodeStored(Bytes(64, 0)), test::EncodeLz77(zeros),
                           test::HuffmanStream(zeros), test::EncodeRunLength(zeros),
                           test::EncodeDiff8(zeros)};
  for (const Bytes& stream : streams) {
    SCOPED_TRACE(int{ParseStreamHeader(stream.data()).type});
    ByteBuffer destination;
    const DecodeResult result = DecodeStream(stream, destination);
    ASSERT_TRUE(result.ok());
    EXPECT_LE(result.count, MostDecodedFrom(stream.size()));
    EXPECT_LE(result.count, StreamRoom(ParseStreamHeader(stream.data())));
  }
  // A run-length stream of the longest runs comes within a few bytes of it.
  const Bytes runs = test::EncodeRunLength(zeros);
  EXPECT_GT(std::uint64_t{zeros.size()}, MostDecodedFrom(runs.size()) * 99 / 100);
}

// Each codec behind the frame, whatever the parameter bits: the count, the
// bytes and nothing written behind them, or the status of a stream that
// does not decode.
TEST(DecodeStream, EveryCodecDecodesThroughTheFrame) {
  const struct {
    Bytes stream;
    DecodeStatus status;
    Bytes expected;
  } cases[] = {
      {FromHex("10 08 00 00 20 41 42 30 01"), DecodeStatus::kOk,
       FromHex("41 42 41 42 41 42 41 42")},
      {FromHex("13 08 00 00 20 41 42 30 01"), DecodeStatus::kOk,
       FromHex("41 42 41 42 41 42 41 42")},
      {FromHex("1F 08 00 00 20 41 42 30 01"), DecodeStatus::kOk,
       FromHex("41 42 41 42 41 42 41 42")},
      {FromHex("10 01 00 00 00 41 42"), DecodeStatus::kOk, FromHex("41")},       // nothing behind
      {FromHex("10 02 00 00 40 41 F0 00"), DecodeStatus::kOk, Bytes(19, 0x41)},  // overrun kept
      // Run-length: the count 7 exceeds the declared 5; nothing is written behind it.
      {FromHex("30 05 00 00 01 41 42 82 43"), DecodeStatus::kOk, FromHex("41 42 43 43 43 43 43")},
      {FromHex("3F 05 00 00 01 41 42 82 43"), DecodeStatus::kOk, FromHex("41 42 43 43 43 43 43")},
      {FromHex("30 01 00 00 FF 5A"), DecodeStatus::kOk, Bytes(130, 0x5A)},
      {FromHex("81 05 00 00 10 01 02 FF 05"), DecodeStatus::kOk, FromHex("10 11 13 12 17")},
      {FromHex("82 07 00 00 00 01 02 00 FF FF 33"), DecodeStatus::kOk,
       FromHex("00 01 02 01 01 01")},
      // No whole 16-bit element.
      {FromHex("82 01 00 00 41 42"), DecodeStatus::kZeroLength, {}},
  };
  for (const auto& entry : cases) {
    test::ExpectFrameDecodes(entry.stream, entry.status, entry.expected);
  }
}

TEST(DecodeStream, StoredTypesCopyDeclaredBytes) {
  for (std::uint8_t typeByte : {0x00, 0x0F, 0x40, 0x50, 0x7F, 0x90, 0xF3, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(typeByte));
    Bytes stream = FromHex("00 03 00 00 41 42 43 44 45");  // two trailing bytes ignored
    stream[0] = typeByte;
    const Decoded decoded = Decode(stream);
    EXPECT_EQ(decoded.count, 3u);
    EXPECT_EQ(decoded.bytes, FromHex("41 42 43"));
  }
}

TEST(DecodeStream, StoredStreamHoldingAStreamYieldsItUnchanged) {
  const Bytes inner = FromHex("10 08 00 00 20 41 42 30 01");
  const Decoded decoded = Decode(test::StoredStream(inner));
  EXPECT_EQ(decoded.count, inner.size());
  EXPECT_EQ(decoded.bytes, inner);
}

TEST(DecodeStream, StreamsThatStopSayWhyAndWhereFromTheStreamStart) {
  using enum DecodeStatus;
  using enum DecodeItem;
  const struct {
    Bytes stream;
    DecodeResult expected;  // status, item, input offset, output offset, detail
    const char* note;
  } cases[] = {
      {{}, {0, kTruncated, kHeaderWord, 0, 0, 4}, "no header word"},
      {FromHex("00 03 00"), {0, kTruncated, kHeaderWord, 0, 0, 1}, "header word cut short"},
      {FromHex("00 00 00 00 41 42"), {0, kZeroLength, kHeaderWord, 0, 0, 0}, "stored, length 0"},
      {FromHex("10 00 00 00 00 41"), {0, kZeroLength, kHeaderWord, 0, 0, 0}, "LZ77, length 0"},
      {FromHex("82 01 00 00 41 42"),
       {0, kZeroLength, kHeaderWord, 0, 0, 0},
       "16-bit differences, no whole element"},
      {FromHex("00 04 00 00 41 42 43"),
       {0, kTruncated, kStoredData, 4, 0, 1},
       "stored data one byte short"},
      {FromHex("10 05 00 00 00 41"), {0, kTruncated, kLiteral, 6, 1, 1}, "LZ77 literal missing"},
      {FromHex("10 03 00 00 80 00 00"),
       {0, kBadReference, kReference, 5, 0, 1},
       "LZ77 reference before the start"},
      {FromHex("28 01 00 00 00 C0 41 42 AA AA AA AA"),
       {0, kBadTree, kTreeNode, 6, 0, 1},
       "Huffman tree of size 0"},
      {FromHex("30 05 00 00 81 41"),
       {0, kTruncated, kFlagByte, 6, 4, 1},
       "run-length block missing"},
      {FromHex("81 04 00 00 01 02"),
       {0, kTruncated, kElement, 6, 2, 1},
       "8-bit differences, element missing"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    ByteBuffer destination;
    EXPECT_EQ(DecodeStream(entry.stream, destination), entry.expected);
    EXPECT_EQ(Decode(entry.stream).count, 0u) << "the count form";
  }
}

TEST(DecodeStream, GrowsTheDestinationToTheRoomOfTheStream) {
  // The 28-byte header as one literal block, then 8 runs of 130: 49 bytes
  // that decode to 1,068, whose room is 1,068 + 129 bytes.
  Bytes stream = test::Concat(test::StreamHeaderBytes(0x30, 28 + 8 * 130), FromHex("1B"));
  stream.insert(stream.end(), 28, 0x4B);
  for (int run = 0; run < 8; ++run) stream.insert(stream.end(), {0xFF, 0x1F});
  ASSERT_EQ(stream.size(), 49u);
  // Empty, holding the count but not the room, and holding the room already.
  for (std::size_t before : {std::size_t{0}, std::size_t{1100}, std::size_t{1068 + 129}}) {
    SCOPED_TRACE(before);
    ByteBuffer destination;
    if (before > 0) {
      ASSERT_TRUE(destination.Allocate(before));
    }
    const DecodeResult result = DecodeStream(stream, destination);
    ASSERT_TRUE(result.ok()) << result;
    EXPECT_EQ(result.count, 1068u);
    EXPECT_EQ(destination.size(), 1068u + kRunLengthOverrun);
    EXPECT_EQ(Bytes(destination.data(), destination.data() + 28), Bytes(28, 0x4B));
    EXPECT_EQ(Bytes(destination.data() + 28, destination.data() + 1068), Bytes(1040, 0x1F));
  }
  // Stored data needs no more room than its declared length.
  const Bytes stored = test::StoredStream(Bytes(1000, 0x33));
  ByteBuffer destination;
  ASSERT_TRUE(DecodeStream(stored, destination).ok());
  EXPECT_EQ(destination.size(), 1000u);
}

TEST(DecodeStream, LeavesTheDestinationBehindTheCountAlone) {
  ByteBuffer destination;
  ASSERT_TRUE(destination.Allocate(16));
  std::fill(destination.data(), destination.data() + 16, 0xEE);
  const Bytes stream = FromHex("00 03 00 00 41 42 43");
  ASSERT_EQ(DecodeStream(7, stream.data(), destination), 3u);
  for (std::size_t i = 3; i < 16; ++i) EXPECT_EQ(destination.data()[i], 0xEE) << i;
}

// Decodes a stream that declares 16 MiB under an address-space limit that
// leaves no room for its destination; exits with 0 when that is the result.
void DecodeUnderMemoryLimit() {
  const Bytes stream = FromHex("10 FF FF FF 00 41");
  ByteBuffer destination;
  if (!destination.Allocate(16)) std::exit(2);
  // Room for 8 MiB more than the process maps now, not for the 16 MiB needed.
  test::LimitAddressSpace(std::size_t{8} << 20);
  const DecodeResult result = DecodeStream(stream, destination);
  const bool asExpected = result.status == DecodeStatus::kOutOfMemory &&
                          result.detail == kMaxDeclaredLength + kLz77Overrun &&
                          destination.size() == 16 && result.count == 0;
  std::exit(asExpected ? 0 : 3);
}

TEST(DecodeStream, RunningOutOfMemoryIsAResult) {
  if (test::kAddressSanitized) {
    GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
  }
  EXPECT_EXIT(DecodeUnderMemoryLimit(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kvz
