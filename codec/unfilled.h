#pragma once

// The codecs of codec/codecs.h without their zero fill, for the frame, which
// decodes straight into its caller's block and leaves the bytes behind the
// count alone. Arguments, bounds and counts are those of the filled codecs,
// except that the output needs no room for the fill: declaredLength plus the
// codec's largest overrun (kLz77MaxOverrun, kRunLengthMaxOverrun; none for
// the difference filter and Huffman, which DecodeHuffman already is).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvz {

std::uint32_t DecodeLz77Unfilled(const std::uint8_t* input, std::size_t inputSize,
                                 std::uint32_t declaredLength, std::uint8_t* output,
                                 std::size_t outputSize);
std::uint32_t DecodeRunLengthUnfilled(const std::uint8_t* input, std::size_t inputSize,
                                      std::uint32_t declaredLength, std::uint8_t* output,
                                      std::size_t outputSize);
std::uint32_t UnfilterDiffUnfilled(const std::uint8_t* input, std::size_t inputSize,
                                   std::uint32_t declaredLength, std::uint8_t* output,
                                   std::size_t outputSize, std::uint8_t elementSize);

inline constexpr std::size_t kFillAlignment = 4;

// The zero fill behind a count: zero bytes up to the next multiple of 4.
inline void ZeroFill(std::uint8_t* output, std::size_t count) {
  std::memset(output + count, 0, (kFillAlignment - count % kFillAlignment) % kFillAlignment);
}

}  // namespace kvz
