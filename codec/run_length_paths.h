#pragma once

// The two builds of the run-length decoder behind DecodeRunLength, which
// picks one on each call: a portable one that moves 16 bytes at a time and
// runs on any processor, and, on x86-64, one that moves 32 bytes at a time
// where the processor has AVX2. Both decode every stream to the same result and the
// same bytes; they are declared here, apart from codecs.h, so that the tests
// can run each of them on any machine that has it.

#include <cstddef>
#include <cstdint>

#include "codec/decode_result.h"

namespace kvz {

DecodeResult DecodeRunLengthPortable(const std::uint8_t* input, std::size_t inputSize,
                                     std::uint32_t declaredLength, std::uint8_t* output,
                                     std::size_t outputSize);

// Only where RunLengthWideMovesAvailable() is true.
DecodeResult DecodeRunLengthWide(const std::uint8_t* input, std::size_t inputSize,
                                 std::uint32_t declaredLength, std::uint8_t* output,
                                 std::size_t outputSize);

// Whether this processor runs DecodeRunLengthWide: what the runtime learnt
// from the processor as the program started; always false off x86-64.
bool RunLengthWideMovesAvailable();

}  // namespace kvz
