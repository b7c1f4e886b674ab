#pragma once

// Moves of a length known only at run time and shorter than a chunk, for
// the ends of the codecs' outputs, where nothing past the bytes moved may be
// written: two overlapping moves of the largest power of two that fits. A
// call to memset or memcpy would cost more to start than such a move takes,
// and the string instructions the compilers make of them more still.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvz {

// `length` copies of `value`, below 2 x kSize (a power of two) of them.
template <std::size_t kSize>
[[gnu::always_inline]] inline void FillShort(std::uint8_t* out, std::size_t length,
                                             std::uint8_t value) {
  static_assert(kSize != 0 && (kSize & (kSize - 1)) == 0);
  if constexpr (kSize == 1) {
    if (length != 0) *out = value;
  } else {
    if (length < kSize) return FillShort<kSize / 2>(out, length, value);
    std::uint8_t bytes[kSize];
    std::memset(bytes, value, kSize);
    std::memcpy(out, bytes, kSize);
    std::memcpy(out + length - kSize, bytes, kSize);
  }
}

// The same for `length` bytes from `in`, which they do not overlap.
template <std::size_t kSize>
[[gnu::always_inline]] inline void CopyShort(std::uint8_t* out, const std::uint8_t* in,
                                             std::size_t length) {
  static_assert(kSize != 0 && (kSize & (kSize - 1)) == 0);
  if constexpr (kSize == 1) {
    if (length != 0) *out = *in;
  } else {
    if (length < kSize) return CopyShort<kSize / 2>(out, in, length);
    std::uint8_t first[kSize];
    std::uint8_t last[kSize];
    std::memcpy(first, in, kSize);
    std::memcpy(last, in + length - kSize, kSize);
    std::memcpy(out, first, kSize);
    std::memcpy(out + length - kSize, last, kSize);
  }
}

}  // namespace kvz
