/*
 * Makes test bytes in the pattern a DataKind asks for. MakeImageLikeData seeds one TestRandom and
 * hands it on to the helpers that draw from it, while the gradient is computed from the seed
 * alone. Each draw moves the generator's state, so adding, dropping or reordering draws changes
 * the bytes that follow for the same seed. Every kind fills exactly the size asked for.
 */
#include "tests/support/test_data.h"

#include <algorithm>
#include <vector>

namespace kvz::test {
namespace {

constexpr std::size_t kGradientWidth = 256;  // pixels per row
constexpr unsigned kChannelMask = 0x1F;
constexpr unsigned kGreenShift = 5;
constexpr unsigned kBlueShift = 10;
constexpr unsigned kPixelsPerShade = 8;  // red and green step every 8 pixels
constexpr std::uint32_t kMaxRunLength = 300;
constexpr std::size_t kTileSize = 64;
constexpr std::uint32_t kTileCount = 8;
constexpr std::uint32_t kStrayByteOdds = 4;  // one tile in 4 is followed by a stray byte
constexpr std::uint32_t kFewSymbolCount = 4;

// Works out each byte on its own from its pixel's word, low byte first, so an odd size simply ends
// in half a word. With seed 1, byte 14 belongs to pixel 8: x = 8, red = 1, green and blue = 0, so
// the byte is 1.
Bytes Gradient(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t pixel = i / 2 + seed;  // the seed shifts the ramp
    const unsigned x = static_cast<unsigned>(pixel % kGradientWidth);
    const unsigned y = static_cast<unsigned>(pixel / kGradientWidth);
    const unsigned red = (x / kPixelsPerShade) & kChannelMask;
    const unsigned green = (y / kPixelsPerShade) & kChannelMask;
    const unsigned blue = ((x + y) / (2 * kPixelsPerShade)) & kChannelMask;
    const unsigned word = red | green << kGreenShift | blue << kBlueShift;
    out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? word : word >> 8);
  }
  return out;
}

Bytes LongRuns(std::size_t size, TestRandom& random) {
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    // Below gives 0 to 299; the 1 added keeps every run non-empty so that the loop advances, and
    // the cap makes the last run end at the size.
    const std::size_t length =
        std::min<std::size_t>(random.Below(kMaxRunLength) + 1, size - out.size());
    out.insert(out.end(), length, random.Byte());
  }
  return out;
}

Bytes Tiles(std::size_t size, TestRandom& random) {
  // The whole set is drawn before any output, so 512 random bytes are used up whatever the size.
  std::vector<Bytes> tiles(kTileCount, Bytes(kTileSize));
  for (Bytes& tile : tiles) {
    for (std::uint8_t& byte : tile) byte = random.Byte();
  }
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const Bytes& tile = tiles[random.Below(kTileCount)];
    const std::size_t length = std::min(kTileSize, size - out.size());
    out.insert(out.end(), tile.begin(), tile.begin() + static_cast<std::ptrdiff_t>(length));
    // Stray bytes keep the repeats from lining up perfectly.
    if (out.size() < size && random.Below(kStrayByteOdds) == 0) out.push_back(random.Byte());
  }
  return out;
}

}  // namespace

std::uint64_t TestRandom::Next() {
  // The state is a plain counter that wraps at 64 bits; the mixing below works on a copy and never
  // feeds back into it.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string DataKindName(DataKind kind) {
  switch (kind) {
    case DataKind::kFlat:
      return "flat";
    case DataKind::kNoise:
      return "noise";
    case DataKind::kGradient:
      return "gradient";
    case DataKind::kLongRuns:
      return "long runs";
    case DataKind::kTiles:
      return "tiles";
    case DataKind::kFewSymbols:
      return "few symbols";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

Bytes MakeImageLikeData(DataKind kind, std::size_t size, std::uint32_t seed) {
  TestRandom random(seed);
  switch (kind) {
    case DataKind::kFlat:
      return Bytes(size, random.Byte());
    case DataKind::kNoise: {
      Bytes out(size);
      for (std::uint8_t& byte : out) byte = random.Byte();
      return out;
    }
    case DataKind::kGradient:
      return Gradient(size, seed);
    case DataKind::kLongRuns:
      return LongRuns(size, random);
    case DataKind::kTiles:
      return Tiles(size, random);
    case DataKind::kFewSymbols: {
      Bytes out(size);
      for (std::uint8_t& byte : out) {
        // Yields 'a' to 'd'.
        byte = static_cast<std::uint8_t>('a' + random.Below(kFewSymbolCount));
      }
      return out;
    }
  }
  return {};
}

}  // namespace kvz::test
