// Verifying a stream: for every codec and every way a stream stops, the same
// result as decoding it and the same first bytes, whatever the size of the
// pieces the stream arrives in.

#include "codec/verify_stream.h"

#include <algorithm>
#include <string>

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
using test::FromHex;

// Piece sizes that put piece boundaries inside every token, block, table and
// bit-stream word, a few odd ones, and the default.
constexpr std::size_t kPieceSizes[] = {1, 2, 3, 5, 7, 64, 1000, 4099, kDefaultPieceSize};

// The first bytes decoding gives: of the count, or of what was decoded before
// the stream stopped.
Bytes FirstDecodedBytes(const Bytes& stream, DecodeResult& result) {
  ByteBuffer destination;
  result = DecodeStream(stream, destination);
  const std::uint32_t decoded = result.ok() ? result.count : result.outputOffset;
  const std::size_t kept = std::min<std::size_t>(decoded, kKeptSize);
  return Bytes(destination.data(), destination.data() + kept);
}

// Verifies `stream` in pieces of every size and checks that each gives
// decoding's result and first bytes; returns the result.
DecodeResult ExpectVerifiesAsDecoded(const Bytes& stream) {
  DecodeResult decoded;
  const Bytes first = FirstDecodedBytes(stream, decoded);
  for (std::size_t pieceSize : kPieceSizes) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    KeptBytes kept;
    kept.fill(test::kUntouched);
    const DecodeResult verified = VerifyStream(stream, kept, pieceSize);
    EXPECT_EQ(verified, decoded);
    EXPECT_EQ(Bytes(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
  }
  return decoded;
}

struct VerifyCase {
  const char* note;
  Bytes stream;
  DecodeStatus status;
  DecodeItem item;
  std::uint32_t count;  // for kOk
};

VerifyCase Case(const char* note, const std::string& hex, DecodeStatus status,
                DecodeItem item = DecodeItem::kNone, std::uint32_t count = 0) {
  return {note, FromHex(hex), status, item, count};
}

void ExpectCases(const std::vector<VerifyCase>& cases) {
  for (const VerifyCase& entry : cases) {
    SCOPED_TRACE(entry.note);
    const DecodeResult result = ExpectVerifiesAsDecoded(entry.stream);
    EXPECT_EQ(result.status, entry.status);
    EXPECT_EQ(result.item, entry.item);
    EXPECT_EQ(result.count, entry.count);
  }
}

TEST(VerifyStream, FrameStopsAndStoredData) {
  using enum DecodeStatus;
  ExpectCases({
      Case("no byte", "", kTruncated, DecodeItem::kHeaderWord),
      Case("three bytes of the header word", "00 01 00", kTruncated, DecodeItem::kHeaderWord),
      Case("declared length 0", "10 00 00 00 00", kZeroLength, DecodeItem::kHeaderWord),
      Case("stored, two bytes behind ignored", "00 03 00 00 41 42 43 44 45", kOk, DecodeItem::kNone,
           3),
      Case("stored, one byte short", "F0 03 00 00 41 42", kTruncated, DecodeItem::kStoredData),
      Case("16-bit differences, one byte declared", "82 01 00 00 05", kZeroLength,
           DecodeItem::kHeaderWord),
  });
}

TEST(VerifyStream, Lz77Stops) {
  using enum DecodeStatus;
  ExpectCases({
      // flags 00: eight literals, of which the declared five count.
      Case("literals", "10 05 00 00 00 41 42 43 44 45", kOk, DecodeItem::kNone, 5),
      // flags 40: A, then 18 bytes from 1 back, finished past the declared 10.
      Case("reference finished past the declared length", "10 0A 00 00 40 41 F0 00", kOk,
           DecodeItem::kNone, 19),
      // flags 20: A B C, then 18 from 3 back (into the first bytes while they
      // are written), then 18 from 21 back.
      Case("references into the first bytes", "10 27 00 00 18 41 42 43 F0 02 F0 14", kOk,
           DecodeItem::kNone, 39),
      Case("reference before the start", "10 05 00 00 80 00 00", kBadReference,
           DecodeItem::kReference),
      Case("reference 2 back after 1 byte", "10 05 00 00 40 41 00 01", kBadReference,
           DecodeItem::kReference),
      Case("no flag byte", "10 05 00 00", kTruncated, DecodeItem::kFlagByte),
      Case("literal missing", "10 05 00 00 00 41 42", kTruncated, DecodeItem::kLiteral),
      Case("reference cut in half", "10 05 00 00 40 41 F0", kTruncated, DecodeItem::kReference),
      Case("next group's flag byte missing", "10 09 00 00 00 41 42 43 44 45 46 47 48", kTruncated,
           DecodeItem::kFlagByte),
  });
}

TEST(VerifyStream, RunLengthStops) {
  using enum DecodeStatus;
  ExpectCases({
      Case("run of 5", "30 05 00 00 82 41", kOk, DecodeItem::kNone, 5),
      Case("run finished past the declared length", "30 04 00 00 FF 41", kOk, DecodeItem::kNone,
           130),
      Case("literal block then run", "30 06 00 00 02 41 42 43 80 44", kOk, DecodeItem::kNone, 6),
      Case("no flag byte", "30 05 00 00", kTruncated, DecodeItem::kFlagByte),
      Case("run value missing", "30 05 00 00 82", kTruncated, DecodeItem::kRunValue),
      Case("literal block cut short", "30 05 00 00 04 41 42", kTruncated,
           DecodeItem::kLiteralBlock),
      Case("second block's flag byte missing", "30 08 00 00 82 41", kTruncated,
           DecodeItem::kFlagByte),
  });
}

TEST(VerifyStream, HuffmanStops) {
  using enum DecodeStatus;
  // S = 1: the root's children in pair 1, both leaves (C0), 'A' for 0, 'B' for 1.
  ExpectCases({
      Case("8-bit, one word", "28 04 00 00 01 C0 41 42 00 00 00 50", kOk, DecodeItem::kNone, 4),
      Case("4-bit symbols", "24 02 00 00 01 C0 01 02 00 00 00 50", kOk, DecodeItem::kNone, 2),
      Case("no tree size", "28 04 00 00", kTruncated, DecodeItem::kTreeSize),
      Case("table cut short", "28 04 00 00 01 C0 41", kTruncated, DecodeItem::kTreeTable),
      Case("no bit-stream word", "28 04 00 00 01 C0 41 42 00 00", kTruncated,
           DecodeItem::kBitStreamWord),
      Case("second word missing", "28 30 00 00 01 C0 41 42 00 00 00 50", kTruncated,
           DecodeItem::kBitStreamWord),
      // S = 0: the root's children would be pair 1, past the table.
      Case("step past the tree", "28 04 00 00 00 00 00 00 00 00", kBadTree, DecodeItem::kTreeNode),
  });
}

// Long Huffman streams, where codes past the first bytes are counted by the
// look-up rather than read: the stops inside such a run, in both symbol sizes.
// The tree: 'A' (code 0), and below the inner node for 1 two inner nodes
// whose children lie past S = 2, so that any 1 bit leads out of the tree.
TEST(VerifyStream, LongHuffmanStops) {
  struct LongCase {
    const char* note;
    std::uint8_t type;
    std::uint32_t declaredLength;
    std::size_t zeroWords;   // words of 'A' codes
    std::uint32_t lastWord;  // a word behind them, or 0 for none
    DecodeStatus status;
    DecodeItem item;
    std::uint32_t outputOffset;  // count for kOk
  };
  using enum DecodeStatus;
  constexpr std::uint32_t kLong = 200000;
  const LongCase cases[] = {
      {"8-bit, ends with a word", 0x28, kLong, kLong / 32, 0, kOk, DecodeItem::kNone, kLong},
      {"8-bit, ends inside a word", 0x28, kLong + 17, kLong / 32 + 1, 0, kOk, DecodeItem::kNone,
       kLong + 17},
      {"4-bit, ends inside a word", 0x24, kLong + 5, (kLong + 5) / 16 + 1, 0, kOk,
       DecodeItem::kNone, kLong + 5},
      {"8-bit, bit stream cut short", 0x28, kLong, 3001, 0, kTruncated, DecodeItem::kBitStreamWord,
       3001 * 32},
      {"4-bit, bit stream cut short", 0x24, kLong, 3001, 0, kTruncated, DecodeItem::kBitStreamWord,
       3001 * 16},
      // Fifteen codes of 'A', then 1 0 and a step past the tree.
      {"8-bit, step past the tree", 0x28, kLong, 3001, 0x00010000, kBadTree, DecodeItem::kTreeNode,
       3001 * 32 + 15},
      {"4-bit, step past the tree", 0x24, kLong, 3001, 0x00010000, kBadTree, DecodeItem::kTreeNode,
       3001 * 16 + 7},
      {"8-bit, step past the tree in the last bits", 0x28, kLong, 3001, 0x00000004, kBadTree,
       DecodeItem::kTreeNode, 3001 * 32 + 29},
  };
  for (const LongCase& entry : cases) {
    SCOPED_TRACE(entry.note);
    Bytes stream = {entry.type, static_cast<std::uint8_t>(entry.declaredLength),
                    static_cast<std::uint8_t>(entry.declaredLength >> 8),
                    static_cast<std::uint8_t>(entry.declaredLength >> 16)};
    const Bytes table = FromHex("02 80 41 00 42 43");
    stream.insert(stream.end(), table.begin(), table.end());
    stream.resize(stream.size() + entry.zeroWords * 4, 0);
    if (entry.lastWord != 0) {
      for (int shift = 0; shift < 32; shift += 8) {
        stream.push_back(static_cast<std::uint8_t>(entry.lastWord >> shift));
      }
    }
    const DecodeResult result = ExpectVerifiesAsDecoded(stream);
    EXPECT_EQ(result.status, entry.status);
    EXPECT_EQ(result.item, entry.item);
    EXPECT_EQ(result.ok() ? result.count : result.outputOffset, entry.outputOffset);
  }
}

// Encoded data long enough for counted codes, whole and cut anywhere, and
// with a declared length that ends the count inside any word.
TEST(VerifyStream, LongHuffmanStreams) {
  for (test::DataKind kind : test::kAllDataKinds) {
    SCOPED_TRACE(test::DataKindName(kind));
    const Bytes data = test::MakeImageLikeData(kind, 150000);
    for (std::uint8_t symbolSize : {8, 4}) {
      SCOPED_TRACE(static_cast<int>(symbolSize));
      const Bytes stream = test::EncodeHuffman(data, {.symbolSize = symbolSize}).stream;
      EXPECT_TRUE(ExpectVerifiesAsDecoded(stream).ok());
      for (std::size_t cut : {stream.size() / 3, stream.size() - 5, stream.size() - 1}) {
        ExpectVerifiesAsDecoded(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
      }
      for (std::uint32_t shorter : {1u, 2u, 3u, 7u, 4000u}) {
        Bytes shortened = stream;
        const auto declared = static_cast<std::uint32_t>(data.size()) - shorter;
        shortened[1] = static_cast<std::uint8_t>(declared);
        shortened[2] = static_cast<std::uint8_t>(declared >> 8);
        shortened[3] = static_cast<std::uint8_t>(declared >> 16);
        EXPECT_EQ(ExpectVerifiesAsDecoded(shortened).count, declared);
      }
    }
  }
}

TEST(VerifyStream, DifferenceStops) {
  using enum DecodeStatus;
  ExpectCases({
      Case("8-bit", "81 04 00 00 05 01 FF 03", kOk, DecodeItem::kNone, 4),
      Case("16-bit, odd length", "82 07 00 00 00 01 02 00 FF FF 33", kOk, DecodeItem::kNone, 6),
      Case("8-bit, one element short", "81 05 00 00 05 01 FF 03", kTruncated, DecodeItem::kElement),
      Case("16-bit, half an element", "82 04 00 00 00 01 02", kTruncated, DecodeItem::kElement),
  });
}

// Long streams of every codec, so that windows slide inside the fast loops
// and the bytes kept are the sums, codes and references of real data.
TEST(VerifyStream, LongStreamsOfEveryCodec) {
  for (test::DataKind kind : test::kAllDataKinds) {
    SCOPED_TRACE(test::DataKindName(kind));
    const Bytes data = test::MakeImageLikeData(kind, 20000);
    const Bytes streams[] = {
        test::EncodeStored(data),
        test::EncodeLz77(data),
        test::EncodeRunLength(data),
        test::EncodeDiff8(data),
        test::EncodeDiff16(data),
        test::EncodeHuffman(data, {.symbolSize = 8}).stream,
        test::EncodeHuffman(data, {.symbolSize = 4}).stream,
    };
    for (const Bytes& stream : streams) {
      SCOPED_TRACE(static_cast<int>(stream[0]));
      EXPECT_TRUE(ExpectVerifiesAsDecoded(stream).ok());
      // Cut anywhere, each stops where decoding does.
      for (std::size_t cut :
           {std::size_t{5}, std::size_t{1029}, stream.size() / 2, stream.size() - 1}) {
        if (cut >= stream.size()) continue;
        ExpectVerifiesAsDecoded(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
      }
    }
  }
}

// The window is asked for one piece at a time: a reader that gives fewer
// bytes than asked still yields the stream whole.
TEST(VerifyStream, ReaderGivingShortPieces) {
  class Trickle final : public StreamReader {
   public:
    explicit Trickle(const Bytes& bytes) : bytes_(bytes) {}
    std::size_t Read(std::uint8_t* to, std::size_t size) override {
      const std::size_t give = std::min({size, std::size_t{3}, bytes_.size() - at_});
      std::copy_n(bytes_.begin() + static_cast<long>(at_), give, to);
      at_ += give;
      return give;
    }

   private:
    const Bytes& bytes_;
    std::size_t at_ = 0;
  };
  const Bytes stream = test::EncodeLz77(test::MakeImageLikeData(test::DataKind::kTiles, 9000));
  DecodeResult decoded;
  const Bytes first = FirstDecodedBytes(stream, decoded);
  Trickle reader(stream);
  ByteBuffer window;
  KeptBytes kept{};
  EXPECT_EQ(VerifyStream(reader, stream.size(), 100, window, kept), decoded);
  EXPECT_EQ(Bytes(kept.begin(), kept.end()), first);
}

}  // namespace
}  // namespace kvz
