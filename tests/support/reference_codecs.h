#pragma once

// Plain byte-at-a-time decoders that follow the stream formats step by step,
// with nothing done for speed. They serve as the oracle of the tests and fuzz
// targets, down to the reason and offsets of a stream that does not decode,
// and as the yardstick of the decoder benchmarks. Their contract is the one
// of codec/codecs.h.

#include <cstddef>
#include <cstdint>

#include "codec/decode_result.h"

namespace kvz::test {

DecodeResult ReferenceLz77(const std::uint8_t* input, std::size_t inputSize,
                           std::uint32_t declaredLength, std::uint8_t* output,
                           std::size_t outputSize);
DecodeResult ReferenceHuffman(const std::uint8_t* input, std::size_t inputSize,
                              std::uint32_t declaredLength, std::uint8_t* output,
                              std::size_t outputSize, std::uint8_t symbolSize);
DecodeResult ReferenceRunLength(const std::uint8_t* input, std::size_t inputSize,
                                std::uint32_t declaredLength, std::uint8_t* output,
                                std::size_t outputSize);
DecodeResult ReferenceUnfilterDiff(const std::uint8_t* input, std::size_t inputSize,
                                   std::uint32_t declaredLength, std::uint8_t* output,
                                   std::size_t outputSize, std::uint8_t elementSize);

}  // namespace kvz::test
