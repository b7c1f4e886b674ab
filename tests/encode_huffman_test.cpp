// The Huffman coder writes the smallest stream a code tree allows, and lays
// out every tree it meets within the 6-bit node offsets.

#include <functional>
#include <queue>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decode_stream.h"
#include "encode/cost_model.h"
#include "encode/encode.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;

// The fewest code bits for the data's symbols: the sum of the weights of
// every merge of a Huffman tree (1 bit a symbol for a lone symbol).
std::uint64_t OptimalBits(const Bytes& data, unsigned symbolBits) {
  std::vector<std::uint64_t> counts(symbolBits == 8 ? 256 : 16, 0);
  for (std::uint8_t byte : data) {
    if (symbolBits == 8) {
      ++counts[byte];
    } else {
      ++counts[byte & 0x0F];
      ++counts[byte >> 4];
    }
  }
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> queue;
  std::uint64_t symbols = 0;
  for (std::uint64_t count : counts) {
    if (count > 0) queue.push(count);
    symbols += count;
  }
  if (queue.size() == 1) return symbols;
  std::uint64_t bits = 0;
  while (queue.size() > 1) {
    const std::uint64_t a = queue.top();
    queue.pop();
    const std::uint64_t b = queue.top();
    queue.pop();
    bits += a + b;
    queue.push(a + b);
  }
  return bits;
}

std::size_t Distinct(const Bytes& data, unsigned symbolBits) {
  std::vector<bool> seen(256, false);
  for (std::uint8_t byte : data) {
    if (symbolBits == 8) {
      seen[byte] = true;
    } else {
      seen[byte & 0x0F] = seen[byte >> 4] = true;
    }
  }
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), true));
}

void ExpectSmallestRoundTrip(const Bytes& data, unsigned symbolBits, const std::string& what) {
  Bytes out(EncodeRoom(data.size()));
  const EncodeResult result =
      EncodeHuffman(data.data(), data.size(), out.data(), out.size(), symbolBits);
  ASSERT_TRUE(result.ok()) << what << ": status " << int(result.status);
  out.resize(result.size);
  EXPECT_EQ(result.size, cost::StreamBytes(cost::HuffmanDataBytes(Distinct(data, symbolBits),
                                                                  OptimalBits(data, symbolBits))))
      << what;
  ByteBuffer destination;
  const DecodeResult decoded = DecodeStream(out, destination);
  ASSERT_TRUE(decoded.ok()) << what << ": decode status " << int(decoded.status);
  EXPECT_EQ(Bytes(destination.data(), destination.data() + decoded.count), data) << what;
}

// `counts[i]` copies of symbol byte i, shuffled.
Bytes FromCounts(const std::vector<std::uint64_t>& counts, std::uint64_t seed) {
  Bytes data;
  for (std::size_t symbol = 0; symbol < counts.size(); ++symbol) {
    data.insert(data.end(), counts[symbol], static_cast<std::uint8_t>(symbol));
  }
  test::TestRandom random(seed);
  for (std::size_t i = data.size(); i > 1; --i)
    std::swap(data[i - 1], data[random.Below(static_cast<std::uint32_t>(i))]);
  return data;
}

TEST(EncodeHuffman, EdgeAlphabets) {
  for (const unsigned bits : {4u, 8u}) {
    const std::string mode = bits == 8 ? ", 8-bit" : ", 4-bit";
    ExpectSmallestRoundTrip(Bytes(1, 0x00), bits, "one zero byte" + mode);
    ExpectSmallestRoundTrip(Bytes(1000, 0xFF), bits, "one symbol" + mode);
    ExpectSmallestRoundTrip(Bytes(33, 0x11), bits, "one symbol over a word" + mode);
    ExpectSmallestRoundTrip({0x12, 0x21, 0x12}, bits, "two symbols" + mode);
    Bytes every(256 * 40);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
    ExpectSmallestRoundTrip(every, bits, "all 256 equally often" + mode);
  }
}

TEST(EncodeHuffman, DeepAndWideTrees) {
  // Fibonacci counts give the deepest tree their total allows, 1 for the
  // rest a wide one beside it.
  std::vector<std::uint64_t> fibonacci(256, 1);
  for (std::size_t i = 2; i < 30; ++i) fibonacci[i] = fibonacci[i - 1] + fibonacci[i - 2];
  ExpectSmallestRoundTrip(FromCounts(fibonacci, 1), 8, "Fibonacci counts");
  // Powers of two: a comb of 20 levels with 236 leaves below it.
  std::vector<std::uint64_t> powers(256, 1);
  for (std::size_t i = 0; i < 20; ++i) powers[i] = std::uint64_t{1} << (i + 1);
  ExpectSmallestRoundTrip(FromCounts(powers, 2), 8, "powers of two");
  // Random counts of every spread over 256 symbols: many tree shapes.
  test::TestRandom random(11);
  for (int shape = 0; shape < 300; ++shape) {
    std::vector<std::uint64_t> counts(256);
    const std::uint32_t symbols = 2 + random.Below(255);
    const std::uint32_t spread = 1 + random.Below(12);
    for (std::uint32_t s = 0; s < symbols; ++s) {
      counts[s] = 1 + (std::uint64_t{random.Below(1u << random.Below(spread))});
    }
    ExpectSmallestRoundTrip(FromCounts(counts, shape), 8, "random shape " + std::to_string(shape));
  }
}

TEST(EncodeHuffman, EveryKindOfData) {
  for (const test::DataKind kind : test::kAllDataKinds) {
    for (const std::size_t size : {1, 5, 1000, 65536}) {
      for (const unsigned bits : {4u, 8u}) {
        ExpectSmallestRoundTrip(test::MakeImageLikeData(kind, size), bits,
                                test::DataKindName(kind) + " " + std::to_string(size));
      }
    }
  }
}

}  // namespace
}  // namespace kvz
