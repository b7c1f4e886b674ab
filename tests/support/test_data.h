#pragma once

// Seeded data generators that resemble what KVZ files hold, for round trips.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/kvz_builder.h"

namespace kvz::test {

enum class DataKind {
  kFlat,        // one byte value throughout
  kNoise,       // uniform random bytes: nothing repeats
  kGradient,    // 16-bit pixel words of a smooth diagonal colour ramp
  kLongRuns,    // runs of one value, 1 to 300 bytes long
  kTiles,       // 64-byte tiles from a small set, repeated at varied distances
  kFewSymbols,  // random bytes from four values: many short and long repeats
};

inline constexpr DataKind kAllDataKinds[] = {DataKind::kFlat,     DataKind::kNoise,
                                             DataKind::kGradient, DataKind::kLongRuns,
                                             DataKind::kTiles,    DataKind::kFewSymbols};

std::string DataKindName(DataKind kind);

// `size` bytes of the given kind; the same arguments always give the same bytes.
Bytes MakeImageLikeData(DataKind kind, std::size_t size, std::uint32_t seed = 1);

// A small deterministic generator (SplitMix64), the same on every platform.
class TestRandom {
 public:
  explicit TestRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  // Uniform in [0, bound); bound must be at least 1.
  std::uint32_t Below(std::uint32_t bound) { return static_cast<std::uint32_t>(Next() % bound); }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Next()); }

 private:
  std::uint64_t state_;
};

}  // namespace kvz::test
