// The Huffman decoder: literal streams, round trips through the frame, and
// the streams it refuses.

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
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

using test::Bytes;
using test::Concat;
using test::EncodeHuffman;
using test::FromHex;
using test::HuffmanOptions;
using test::HuffmanStream;

constexpr std::uint8_t kUnwritten = 0xEE;
constexpr std::size_t kGuardBytes = 16;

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

struct Decoded {
  std::uint32_t count;
  Bytes output;  // the whole output buffer, guard bytes included
};

// Exact-size copies, so that the sanitizers see any read past the input.
Decoded DecodeDirect(const Bytes& input, std::uint32_t declared, std::uint8_t symbolSize,
                     std::size_t outputSize) {
  const std::vector<std::uint8_t> exactInput(input);
  Bytes output(outputSize + kGuardBytes, kUnwritten);
  const std::uint32_t count =
      DecodeHuffman(exactInput.empty() ? nullptr : exactInput.data(), exactInput.size(), declared,
                    output.data(), outputSize, symbolSize)
          .count;
  return {count, output};
}

TEST(HuffmanVectors, DecodeAsListed) {
  struct Case {
    const char* name;
    Bytes input;
    std::uint32_t declared;
    std::uint8_t symbolSize;
    Bytes expected;  // its size is the expected count
  };
  Bytes rootOffset5 = kThreeLeaves;
  rootOffset5[1] = 0x85;
  const Bytes nibbles = FromHex("21 13 23 11");
  const Case cases[] = {
      {"8-bit", kThreeLeaves, 8, 8, FromHex("41 42 43 41 43 42 41 41")},
      {"root offset ignored", rootOffset5, 8, 8, FromHex("41 42 43 41 43 42 41 41")},
      {"rest of the word decodes", kThreeLeaves, 28, 8,
       Concat(FromHex("41 42 43 41 43 42 41 41"), Bytes(20, 0x41))},
      {"4-bit", kThreeNibbles, 4, 4, nibbles},
      {"4-bit, size 0", kThreeNibbles, 4, 0, nibbles},
      {"4-bit, size 1", kThreeNibbles, 4, 1, nibbles},
      {"4-bit, size 7", kThreeNibbles, 4, 7, nibbles},
      {"4-bit, size 9", kThreeNibbles, 4, 9, nibbles},
      {"4-bit, size 15", kThreeNibbles, 4, 15, nibbles},
      {"4-bit stops at the declared length", kThreeNibbles, 3, 4, FromHex("21 13 23")},
      {"wide leaves in 4-bit mode", kThreeLeaves, 2, 4, FromHex("61 53")},
      {"deeper tree with offsets", kFourLeaves, 8, 8, FromHex("61 62 63 64 64 63 62 61")},
      {"root child 1 a leaf", FromHex("02 40 C0 5A 58 59 00 00 80 8E"), 7, 8,
       FromHex("5A 58 59 5A 5A 59 58")},
      {"code across a word boundary", kAcrossWords, 33, 8,
       Concat(Bytes(31, 0x41), FromHex("42 43"))},
      // 32 one-bit codes fill the only word; no second word is read.
      {"ends with its word", FromHex("01 C0 41 42 AA AA AA AA"), 32, 8,
       Repeat(FromHex("42 41"), 16)},
      // Table bytes behind pair S and bit-stream bytes behind the last word are ignored.
      {"trailing bytes", Concat(kFourLeaves, FromHex("FF FF FF")), 8, 8,
       FromHex("61 62 63 64 64 63 62 61")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = DecodeDirect(c.input, c.declared, c.symbolSize, c.declared);
    ASSERT_EQ(decoded.count, c.expected.size());
    EXPECT_EQ(Bytes(decoded.output.begin(), decoded.output.begin() + decoded.count), c.expected);
    EXPECT_TRUE(std::all_of(decoded.output.begin() + decoded.count, decoded.output.end(),
                            [](std::uint8_t byte) { return byte == kUnwritten; }))
        << "bytes written after the count";
  }
}

TEST(HuffmanVectors, InvalidStreamsGiveZero) {
  struct Case {
    const char* name;
    Bytes input;
    std::uint32_t declared;
    std::uint8_t symbolSize;
  };
  Bytes treeSize0 = kThreeLeaves;
  treeSize0[0] = 0x00;  // the bit stream now starts at byte 2
  Bytes oneIntoThePast = kFourLeaves;
  oneIntoThePast[2] = 0xC2;  // children at pair 1 + 2 + 1 = 4 = S + 1
  Bytes farPast = kFourLeaves;
  farPast[3] = 0xFF;  // children at pair 1 + 63 + 1 = 65
  const Case cases[] = {
      {"declared length 0, 8-bit", kThreeLeaves, 0, 8},
      {"declared length 0, 4-bit", kThreeNibbles, 0, 4},
      {"no input", {}, 1, 8},
      {"tree size byte only", FromHex("02"), 1, 8},
      {"table cut short", FromHex("02 80 41 C0"), 1, 8},
      {"no bit stream", FromHex("02 80 41 C0 42 43"), 1, 8},
      {"first word cut short", FromHex("02 80 41 C0 42 43 00 00 80"), 1, 8},
      {"bits run out before the declared length", kThreeLeaves, 29, 8},
      {"second word cut short", Bytes(kAcrossWords.begin(), kAcrossWords.end() - 1), 33, 8},
      {"S = 0", treeSize0, 1, 8},
      {"S = 0 with leaf children", FromHex("00 C0 41 42 AA AA AA AA"), 1, 8},
      {"S = 0, 4-bit", FromHex("00 C0 01 02 AA AA AA AA"), 1, 4},
      {"pair index S + 1", oneIntoThePast, 8, 8},
      {"pair index far past S", farPast, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = DecodeDirect(c.input, c.declared, c.symbolSize, c.declared);
    EXPECT_EQ(decoded.count, 0u);
    EXPECT_TRUE(std::all_of(decoded.output.begin() + c.declared, decoded.output.end(),
                            [](std::uint8_t byte) { return byte == kUnwritten; }))
        << "bytes written past the output";
  }
}

TEST(HuffmanDecoder, RefusesAnOutputSmallerThanTheDeclaredLength) {
  const Decoded decoded = DecodeDirect(kThreeLeaves, 8, 8, 7);
  EXPECT_EQ(decoded.count, 0u);
  EXPECT_EQ(decoded.output, Bytes(7 + kGuardBytes, kUnwritten));
}

// Data of the shapes that images give: one value, noise, ramps, runs, skew.
Bytes Flat(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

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

Bytes SlowGradient(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 256 / size);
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

TEST(HuffmanRoundTrip, VariedDataAndSizes) {
  struct Kind {
    const char* name;
    Bytes (*make)(std::size_t size);
  };
  const Kind kinds[] = {
      {"flat", [](std::size_t size) { return Flat(size, 0x7C); }},
      {"noise", [](std::size_t size) { return Noise(size, 11); }},
      {"ramp", Ramp},
      {"slow gradient", SlowGradient},
      {"skewed", [](std::size_t size) { return Skewed(size, 12); }},
  };
  for (const Kind& kind : kinds) {
    for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 1000u, 4097u, 65536u}) {
      for (std::uint8_t symbolSize : {8, 4}) {
        SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " bytes, " +
                     std::to_string(symbolSize) + "-bit");
        HuffmanOptions options;
        options.symbolSize = symbolSize;
        ExpectRoundTrip(kind.make(size), options);
      }
    }
  }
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

TEST(HuffmanRoundTrip, LargestDeclaredLength) {
  // Noise: the full 256-leaf tree and eight bits a byte, about 16 MiB of bit stream.
  ExpectRoundTrip(Noise(kMaxDeclaredLength, 5));
}

std::uint32_t DecodeWhole(const Bytes& stream) {
  const std::vector<std::uint8_t> exact(stream);  // nothing readable behind it
  ByteBuffer destination;
  EXPECT_TRUE(destination.Allocate(1));
  return DecodeStream(static_cast<std::uint32_t>(exact.size()), exact.data(), destination);
}

TEST(HuffmanInvalid, EveryTruncationGivesZero) {
  HuffmanOptions nibbles;
  nibbles.symbolSize = 4;
  nibbles.sparePairs = 3;
  const Bytes streams[] = {
      Concat(test::StreamHeaderBytes(0x28, 33), kAcrossWords),
      Concat(test::StreamHeaderBytes(0x28, 8), kFourLeaves),
      HuffmanStream(Noise(200, 8)),
      HuffmanStream(Skewed(120, 9), nibbles),
      HuffmanStream(Flat(5, 0x33)),
  };
  for (const Bytes& stream : streams) {
    SCOPED_TRACE(testing::PrintToString(stream));
    ASSERT_NE(DecodeWhole(stream), 0u);
    for (std::size_t size = 0; size < stream.size(); ++size) {
      EXPECT_EQ(DecodeWhole(Bytes(stream.begin(), stream.begin() + size)), 0u) << size << " bytes";
    }
  }
}

TEST(HuffmanInvalid, OffsetsPastTheTreeGiveZero) {
  // Every nibble occurs, so every node is visited; S = 15 puts any offset of
  // 63 past the table.
  HuffmanOptions nibbles;
  nibbles.symbolSize = 4;
  const test::HuffmanEncoded encoded = EncodeHuffman(Ramp(64), nibbles);
  ASSERT_EQ(encoded.treeSize, 15);
  ASSERT_EQ(DecodeWhole(encoded.stream), 64u);
  ASSERT_FALSE(encoded.innerNodes.empty());
  for (std::size_t node : encoded.innerNodes) {
    SCOPED_TRACE(node);
    Bytes stream = encoded.stream;
    stream[node] |= 0x3F;
    EXPECT_EQ(DecodeWhole(stream), 0u);
  }
  Bytes treeSize0 = encoded.stream;
  treeSize0[kStreamHeaderSize] = 0;
  EXPECT_EQ(DecodeWhole(treeSize0), 0u);
}

TEST(HuffmanInvalid, CorruptStreamsGiveZeroOrTheDeclaredLength) {
  HuffmanOptions nibbles;
  nibbles.symbolSize = 4;
  const Bytes streams[] = {
      HuffmanStream(Noise(300, 1)),
      HuffmanStream(Skewed(300, 2), nibbles),
      Concat(test::StreamHeaderBytes(0x28, 8), kFourLeaves),
  };
  std::mt19937 rng(77);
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
      const std::uint32_t declared = ParseStreamHeader(stream.data()).declaredLength;
      const std::uint32_t count = DecodeWhole(stream);
      EXPECT_TRUE(count == 0 || count == declared) << count;
    }
  }
}

}  // namespace
}  // namespace kvz
