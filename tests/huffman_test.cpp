// The Huffman decoder: literal streams, trees of every shape, and the
// streams that stop, held to the plain reference decoder.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "tests/support/codec_harness.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/reference_codecs.h"

namespace kvz {
namespace {

using test::Bytes;
using test::Concat;
using test::EncodeHuffman;
using test::FromHex;
using test::HuffmanOptions;
using test::HuffmanStream;

Bytes Repeat(const Bytes& part, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The codec data of three small trees, bit stream included.
// 8-bit leaves 41 (code 0), 42 (10), 43 (11); the word 5B800000.
const Bytes kThreeLeaves = FromHex("02 80 41 C0 42 43 00 00 80 5B");
// The same tree with the 4-bit leaves 1, 2, 3.
const Bytes kThreeNibbles = FromHex("02 80 01 C0 02 03 00 00 80 5B");
// Both root children inner, in pair 1 with offsets 1 and 0: codes 00 61, 01 62, 10 63, 11 64.
const Bytes kFourLeaves = FromHex("03 00 C1 C0 63 64 61 62 00 00 E4 1B");
// 41 thirty-one times, then 42 with its code split across the two words, then 43.
const Bytes kAcrossWords = FromHex("02 80 41 C0 42 43 01 00 00 00 00 00 00 60");

test::CodecFunction Huffman(std::uint8_t symbolSize) {
  return [symbolSize](const std::uint8_t* in, std::size_t inSize, std::uint32_t length,
                      std::uint8_t* out, std::size_t outSize) {
    return DecodeHuffman(in, inSize, length, out, outSize, symbolSize);
  };
}

test::CodecFunction ReferenceHuffman(std::uint8_t symbolSize) {
  return [symbolSize](const std::uint8_t* in, std::size_t inSize, std::uint32_t length,
                      std::uint8_t* out, std::size_t outSize) {
    return test::ReferenceHuffman(in, inSize, length, out, outSize, symbolSize);
  };
}

TEST(HuffmanVectors, DecodeAsListed) {
  struct Case {
    std::uint8_t symbolSize;
    test::CodecVector decoding;  // output room: the declared length
  };
  Bytes rootOffset5 = kThreeLeaves;
  rootOffset5[1] = 0x85;
  const Bytes nibbles = FromHex("21 13 23 11");
  const Bytes threeLeaves = FromHex("41 42 43 41 43 42 41 41");
  const Case cases[] = {
      {8, {kThreeLeaves, 8, 8, threeLeaves, 10, "8-bit"}},
      {8, {rootOffset5, 8, 8, threeLeaves, 10, "root offset ignored"}},
      {8,
       {kThreeLeaves, 28, 28, Concat(threeLeaves, Bytes(20, 0x41)), 10,
        "rest of the word decodes"}},
      {4, {kThreeNibbles, 4, 4, nibbles, 10, "4-bit"}},
      {0, {kThreeNibbles, 4, 4, nibbles, 10, "4-bit, size 0"}},
      {1, {kThreeNibbles, 4, 4, nibbles, 10, "4-bit, size 1"}},
      {7, {kThreeNibbles, 4, 4, nibbles, 10, "4-bit, size 7"}},
      {9, {kThreeNibbles, 4, 4, nibbles, 10, "4-bit, size 9"}},
      {15, {kThreeNibbles, 4, 4, nibbles, 10, "4-bit, size 15"}},
      {4, {kThreeNibbles, 3, 3, FromHex("21 13 23"), 10, "4-bit stops at the declared length"}},
      {4, {kThreeLeaves, 2, 2, FromHex("61 53"), 10, "wide leaves in 4-bit mode"}},
      {8, {kFourLeaves, 8, 8, FromHex("61 62 63 64 64 63 62 61"), 12, "deeper tree with offsets"}},
      {8,
       {FromHex("02 40 C0 5A 58 59 00 00 80 8E"), 7, 7, FromHex("5A 58 59 5A 5A 59 58"), 10,
        "root child 1 a leaf"}},
      {8,
       {kAcrossWords, 33, 33, Concat(Bytes(31, 0x41), FromHex("42 43")), 14,
        "code across a word boundary"}},
      // 32 one-bit codes fill the only word; no second word is read.
      {8,
       {FromHex("01 C0 41 42 AA AA AA AA"), 32, 32, Repeat(FromHex("42 41"), 16), 8,
        "ends with its word"}},
      // Table bytes behind pair S and bit-stream bytes behind the last word are ignored.
      {8,
       {Concat(kFourLeaves, FromHex("FF FF FF")), 8, 8, FromHex("61 62 63 64 64 63 62 61"), 12,
        "trailing bytes"}},
  };
  for (const Case& c : cases) {
    test::ExpectDecodes(Huffman(c.symbolSize), c.decoding, c.decoding.declared);
  }
}

TEST(HuffmanVectors, StreamsThatStopSayWhyAndWhere) {
  using enum DecodeStatus;
  using enum DecodeItem;
  Bytes treeSize0 = kThreeLeaves;
  treeSize0[0] = 0x00;  // the bit stream now starts at byte 2
  Bytes oneIntoThePast = kFourLeaves;
  oneIntoThePast[2] = 0xC2;  // children at pair 1 + 2 + 1 = 4 = S + 1
  Bytes farPast = kFourLeaves;
  farPast[3] = 0xFF;  // children at pair 1 + 63 + 1 = 65, after the codes 00 and 01
  const struct {
    Bytes input;
    std::uint32_t declared;
    std::uint8_t symbolSize;
    DecodeResult expected;  // status, item, input offset, output offset, detail
    const char* note;
  } cases[] = {
      {kThreeLeaves, 0, 8, {0, kZeroLength, kNone, 0, 0, 0}, "declared length 0, 8-bit"},
      {kThreeNibbles, 0, 4, {0, kZeroLength, kNone, 0, 0, 0}, "declared length 0, 4-bit"},
      {{}, 1, 8, {0, kTruncated, kTreeSize, 0, 0, 1}, "no input"},
      {FromHex("02"), 1, 8, {0, kTruncated, kTreeTable, 1, 0, 5}, "tree-size byte only"},
      {FromHex("02 80 41 C0"), 1, 8, {0, kTruncated, kTreeTable, 1, 0, 2}, "table cut short"},
      {FromHex("02 80 41 C0 42 43"),
       1,
       8,
       {0, kTruncated, kBitStreamWord, 6, 0, 4},
       "no bit stream"},
      {FromHex("02 80 41 C0 42 43 00 00 80"),
       1,
       8,
       {0, kTruncated, kBitStreamWord, 6, 0, 1},
       "first word cut short"},
      {kThreeLeaves,
       29,
       8,
       {0, kTruncated, kBitStreamWord, 10, 28, 4},
       "bits run out before the declared length"},
      {Bytes(kAcrossWords.begin(), kAcrossWords.end() - 1),
       33,
       8,
       {0, kTruncated, kBitStreamWord, 10, 31, 1},
       "second word cut short, inside a code"},
      {treeSize0, 1, 8, {0, kBadTree, kTreeNode, 2, 0, 1}, "S = 0"},
      {FromHex("00 C0 01 02 AA AA AA AA"), 1, 4, {0, kBadTree, kTreeNode, 2, 0, 1}, "S = 0, 4-bit"},
      {oneIntoThePast, 8, 8, {0, kBadTree, kTreeNode, 8, 0, 4}, "pair index S + 1"},
      {farPast, 8, 8, {0, kBadTree, kTreeNode, 8, 2, 65}, "pair index far past S"},
      {kThreeLeaves, 8, 8, {0, kNoRoom, kNone, 0, 0, 8}, "output one byte short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const std::size_t room = c.expected.status == kNoRoom ? c.declared - 1 : c.declared;
    const test::CodecRun run = test::RunCodec(Huffman(c.symbolSize), c.input, c.declared, room);
    EXPECT_EQ(run.result, c.expected);
    EXPECT_EQ(test::RunCodec(ReferenceHuffman(c.symbolSize), c.input, c.declared, room).result,
              c.expected)
        << "the reference decoder";
    if (c.expected.status == kNoRoom) {
      EXPECT_EQ(run.output, test::ExpectedOutput({}, room));
    }
  }
}

Bytes Noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < size; ++i, bits >>= 8) {
    if (i % 4 == 0) bits = static_cast<std::uint32_t>(rng());
    out[i] = static_cast<std::uint8_t>(bits);
  }
  return out;
}

Bytes Ramp(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// A few values very often, most values rarely; scattered over the byte range.
Bytes Skewed(std::size_t size, std::uint32_t seed, double p = 0.3) {
  std::mt19937 rng(seed);
  std::geometric_distribution<int> rank(p);
  Bytes out(size);
  for (std::uint8_t& byte : out)
    byte = static_cast<std::uint8_t>(std::min(rank(rng), 255) * 37 + 5);
  return out;
}

void ExpectRoundTrip(const Bytes& data, const HuffmanOptions& options = {}) {
  const Bytes stream = HuffmanStream(data, options);
  ASSERT_FALSE(stream.empty());
  ByteBuffer destination;
  ASSERT_TRUE(destination.Allocate(1));
  const std::uint32_t count =
      DecodeStream(static_cast<std::uint32_t>(stream.size()), stream.data(), destination);
  ASSERT_EQ(count, data.size());
  EXPECT_EQ(std::memcmp(destination.data(), data.data(), data.size()), 0);
}

TEST(HuffmanRoundTrip, EverySymbolSizeOtherThan8DecodesAs4Bit) {
  const Bytes data = Skewed(300, 3);
  for (std::uint8_t symbolSize = 0; symbolSize <= 15; ++symbolSize) {
    SCOPED_TRACE(static_cast<int>(symbolSize));
    HuffmanOptions options;
    options.symbolSize = symbolSize;
    ExpectRoundTrip(data, options);
  }
}

TEST(HuffmanRoundTrip, EveryAlphabetSize) {
  for (std::size_t symbols = 1; symbols <= 256; ++symbols) {
    Bytes data(symbols * 3);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % symbols);
    for (bool balanced : {false, true}) {
      SCOPED_TRACE(std::to_string(symbols) + (balanced ? " symbols, balanced" : " symbols"));
      HuffmanOptions options;
      options.balanced = balanced;
      ExpectRoundTrip(data, options);
    }
  }
}

TEST(HuffmanRoundTrip, TreesOfManyShapes) {
  std::mt19937 rng(2024);
  unsigned largestOffset = 0;
  unsigned longestCode = 0;
  for (int round = 0; round < 300; ++round) {
    HuffmanOptions options;
    options.symbolSize = round % 3 == 0 ? 4 : 8;
    const std::size_t alphabet = options.symbolSize == 8 ? 256 : 16;
    // Weights from flat to very skewed, some symbols left out of the tree
    // unless the data has them.
    const double skew = std::uniform_real_distribution<double>(0.0, 12.0)(rng);
    const double dropped = std::uniform_real_distribution<double>(0.0, 0.9)(rng);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    options.weights.resize(alphabet);
    if (round % 7 == 0) {
      // Fibonacci weights make a comb whose codes grow by one bit per symbol.
      std::uint32_t previous = 1;
      std::uint32_t current = 1;
      for (std::size_t i = 0; i < std::min<std::size_t>(alphabet, 45); ++i) {
        options.weights[i] = current;
        current = std::exchange(previous, current) + current;
      }
      std::shuffle(options.weights.begin(), options.weights.end(), rng);
    } else {
      for (std::uint32_t& weight : options.weights) {
        weight = unit(rng) < dropped
                     ? 0
                     : 1 + static_cast<std::uint32_t>(std::pow(unit(rng), skew) * 1e6);
      }
    }
    options.balanced = round % 17 == 0;
    options.rootOffset = static_cast<std::uint8_t>(rng() % 64);
    options.sparePairs = round % 5 == 0 ? static_cast<std::uint8_t>(rng() % 8) : 0;
    if (alphabet == 256 && options.sparePairs > 0) options.sparePairs = 0;  // S may be full

    Bytes data = round % 2 == 0 ? Noise(500 + rng() % 1500, rng()) : Skewed(2000, rng(), 0.1);
    if (round % 7 == 0 && alphabet == 256) {
      // Only the weighted symbols, so that the comb is not cut short.
      std::vector<std::uint8_t> weighted;
      for (std::size_t symbol = 0; symbol < alphabet; ++symbol) {
        if (options.weights[symbol] > 0) weighted.push_back(static_cast<std::uint8_t>(symbol));
      }
      for (std::uint8_t& byte : data) byte = weighted[rng() % weighted.size()];
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const test::HuffmanEncoded encoded = EncodeHuffman(data, options);
    largestOffset = std::max(largestOffset, encoded.largestOffset);
    longestCode = std::max(longestCode, encoded.longestCode);
    ExpectRoundTrip(data, options);
  }
  // The shapes reach the ends of the format: offsets near 63 and long codes.
  EXPECT_GE(largestOffset, 56u) << "largest offset";
  EXPECT_GT(longestCode, 40u) << "longest code";
}

DecodeResult DecodeWhole(const Bytes& stream) {
  ByteBuffer destination;
  return DecodeStream(stream, destination);  // an exact-size copy: nothing readable behind it
}

TEST(HuffmanInvalid, OffsetsPastTheTreeAreBadTrees) {
  // Every nibble occurs, so every node is visited; S = 15 puts any offset of
  // 63 past the table.
  HuffmanOptions nibbles;
  nibbles.symbolSize = 4;
  const test::HuffmanEncoded encoded = EncodeHuffman(Ramp(64), nibbles);
  ASSERT_EQ(encoded.treeSize, 15);
  ASSERT_EQ(DecodeWhole(encoded.stream).count, 64u);
  ASSERT_FALSE(encoded.innerNodes.empty());
  for (std::size_t node : encoded.innerNodes) {
    SCOPED_TRACE(node);
    Bytes stream = encoded.stream;
    stream[node] |= 0x3F;
    const DecodeResult result = DecodeWhole(stream);
    EXPECT_EQ(result.status, DecodeStatus::kBadTree);
    EXPECT_GT(result.detail, 15u);  // the pair read lies past S
  }
  Bytes treeSize0 = encoded.stream;
  treeSize0[kStreamHeaderSize] = 0;
  EXPECT_EQ(DecodeWhole(treeSize0).status, DecodeStatus::kBadTree);
}

TEST(HuffmanInvalid, CorruptStreamsDecodeAsThePlainDecoderDoes) {
  HuffmanOptions nibbles;
  nibbles.symbolSize = 4;
  // Short streams take the walk bit by bit; those of 256 bytes and more the
  // look-up table as well.
  const Bytes streams[] = {
      HuffmanStream(Noise(300, 1)),
      HuffmanStream(Skewed(300, 2), nibbles),
      HuffmanStream(Skewed(3000, 4, 0.05)),
      Concat(test::StreamHeaderBytes(0x28, 8), kFourLeaves),
      Concat(test::StreamHeaderBytes(0x24, 200), kThreeNibbles),
  };
  std::mt19937 rng(77);
  std::size_t seen[7] = {};  // by status
  for (const Bytes& original : streams) {
    for (int round = 0; round < 1000; ++round) {
      Bytes stream = original;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) {
        // Mostly the table, where a flip changes the tree.
        const std::size_t end =
            rng() % 4 == 0 ? stream.size() : std::min<std::size_t>(stream.size(), 40);
        stream[kStreamHeaderSize + rng() % (end - kStreamHeaderSize)] ^=
            static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      if (rng() % 8 == 0) stream.resize(kStreamHeaderSize + rng() % (stream.size() - 3));
      const StreamHeader header = ParseStreamHeader(stream.data());
      const Bytes data(stream.begin() + kStreamHeaderSize, stream.end());
      const std::size_t room = header.declaredLength;
      const test::CodecRun fast =
          test::RunCodec(Huffman(header.parameter), data, header.declaredLength, room);
      const test::CodecRun plain =
          test::RunCodec(ReferenceHuffman(header.parameter), data, header.declaredLength, room);
      ASSERT_EQ(fast.result, plain.result) << testing::PrintToString(stream);
      if (fast.result.ok()) {
        ASSERT_EQ(fast.output, plain.output);
      }
      ++seen[static_cast<std::size_t>(fast.result.status)];
    }
  }
  // The corruptions reach every way a Huffman stream can end.
  EXPECT_GT(seen[static_cast<std::size_t>(DecodeStatus::kOk)], 0u);
  EXPECT_GT(seen[static_cast<std::size_t>(DecodeStatus::kTruncated)], 0u);
  EXPECT_GT(seen[static_cast<std::size_t>(DecodeStatus::kBadTree)], 0u);
}

}  // namespace
}  // namespace kvz
