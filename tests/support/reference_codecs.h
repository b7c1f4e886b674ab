#pragma once

// Plain byte-at-a-time decoders that follow the stream formats step by step,
// with nothing done for speed. They serve as the oracle of the fuzz targets
// and as the yardstick of the decoder benchmarks. Their contract is the one
// of codec/codecs.h: bounded input and output, 0 for an invalid stream.

#include <cstddef>
#include <cstdint>

namespace kvz::test {

std::uint32_t ReferenceLz77(const std::uint8_t* input, std::size_t inputSize,
                            std::uint32_t declaredLength, std::uint8_t* output,
                            std::size_t outputSize);
std::uint32_t ReferenceHuffman(const std::uint8_t* input, std::size_t inputSize,
                               std::uint32_t declaredLength, std::uint8_t* output,
                               std::size_t outputSize, std::uint8_t symbolSize);
std::uint32_t ReferenceRunLength(const std::uint8_t* input, std::size_t inputSize,
                                 std::uint32_t declaredLength, std::uint8_t* output,
                                 std::size_t outputSize);
std::uint32_t ReferenceUnfilterDiff(const std::uint8_t* input, std::size_t inputSize,
                                    std::uint32_t declaredLength, std::uint8_t* output,
                                    std::size_t outputSize, std::uint8_t elementSize);

}  // namespace kvz::test
