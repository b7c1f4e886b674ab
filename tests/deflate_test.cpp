// The fast deflate coder's streams inflate to their input, whatever the
// input's matches, block count and window reach, and repeats shrink.

#include "picture/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvz {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Inflated(const std::uint8_t* stream, std::size_t size, std::size_t expected) {
  Bytes out(expected + 1);
  uLongf length = static_cast<uLongf>(out.size());
  const int status = uncompress(out.data(), &length, stream, static_cast<uLong>(size));
  EXPECT_EQ(status, Z_OK);
  out.resize(status == Z_OK ? length : 0);
  return out;
}

Bytes Random(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Rows of a picture: runs of a few colours, each row mostly the one above.
Bytes PictureRows(std::size_t rows, std::size_t stride, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(rows * stride);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t x = 0; x < stride; ++x) {
      const std::size_t at = y * stride + x;
      const bool fresh = y == 0 || random() % 16 == 0;
      bytes[at] = fresh ? static_cast<std::uint8_t>(random() % 4 * 60) : bytes[at - stride];
    }
  }
  return bytes;
}

// Byte i as often as the i-th Fibonacci number, shuffled: a Huffman code
// of these would need codes longer than the format's 15 bits.
Bytes Skewed() {
  Bytes bytes;
  std::uint32_t a = 1;
  std::uint32_t b = 1;
  for (std::uint8_t value = 0; value < 26; ++value) {
    bytes.insert(bytes.end(), a, value);
    b = a + b;
    a = b - a;
  }
  std::shuffle(bytes.begin(), bytes.end(), std::mt19937(4));
  return bytes;
}

TEST(Deflate, StreamsInflateToTheirInput) {
  // Noise, a run that keeps the noise's places in the match finder, and the
  // noise again, from the window's far end or just past it.
  const auto repeatAt = [](std::size_t distance) {
    Bytes bytes = Random(1000, 7);
    bytes.resize(distance, 0);
    bytes.insert(bytes.end(), bytes.begin(), bytes.begin() + 1000);
    return bytes;
  };
  Bytes allValues;
  for (int i = 0; i < 4096; ++i) allValues.push_back(static_cast<std::uint8_t>(i * 37 % 256));
  Bytes triples;
  for (int i = 0; i < 60000; ++i) triples.push_back(static_cast<std::uint8_t>(i % 3 * 100));
  const struct {
    const char* note;
    Bytes input;
    std::size_t mostBytes;  // what the stream may take at most
  } cases[] = {
      {"empty", {}, 32},
      {"shorter than a match", {9, 9, 9}, 32},
      {"one match's worth", {5, 5, 5, 5, 5}, 32},
      {"one byte, many times the longest match", Bytes(100000, 0x41), 1000},
      {"a pixel repeated", triples, 1000},
      {"every byte value", allValues, 4096},
      {"noise over several blocks", Random(200000, 1), 201000},
      {"a repeat at the window's far end", repeatAt(32768), 1500},
      {"a repeat just past the window", repeatAt(32769), 2300},
      {"picture rows over several blocks", PictureRows(3000, 193, 3), 200000},
      {"frequencies past the longest code", Skewed(), 320000},
  };
  DeflateScratch scratch;  // one for all, as a program keeps it
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    ByteBuffer out;
    // Written after what the buffer holds already, which stays.
    const std::string before = "held";
    ASSERT_TRUE(out.Allocate(before.size()));
    std::copy(before.begin(), before.end(), out.data());
    std::size_t used = before.size();
    ASSERT_TRUE(DeflateToZlib(entry.input.data(), entry.input.size(), out, used, scratch));
    ASSERT_LE(used, out.size());
    EXPECT_EQ(std::string(out.data(), out.data() + before.size()), before);
    EXPECT_LE(used - before.size(), entry.mostBytes);
    EXPECT_EQ(Inflated(out.data() + before.size(), used - before.size(), entry.input.size()),
              entry.input);
  }
}

}  // namespace
}  // namespace kvz
