#pragma once

// The four codecs behind the stream frame. Each is a plain function that is
// told the size of its input (the codec data, the bytes behind the stream's
// header word) and of its output, and returns a DecodeResult: the count of
// decoded bytes at the start of the output, or why and where decoding
// stopped, with the input offset counted from the start of the codec data.
//
// No codec reads or writes outside the sizes it is given. A stream that
// decodes leaves the output behind its count as it was; one that does not may
// leave partial output behind. Input bytes behind what decoding needs are
// never read and never change the result.
//
// Every codec refuses an output smaller than its room with kNoRoom before
// it writes anything (detail: the room needed), and a declared length of 0
// with kZeroLength.

#include <cstddef>
#include <cstdint>

#include "codec/decode_result.h"

namespace kvz {

// Bytes a codec may decode past the declared length: the token or block that
// crosses it is finished (Huffman and the difference filter end at or before
// the declared length).
inline constexpr std::size_t kLz77Overrun = 17;
inline constexpr std::size_t kRunLengthOverrun = 129;
// Room past the declared length that serves every codec.
inline constexpr std::size_t kMaxCodecOverrun = kRunLengthOverrun;

// Type 1. Room: declaredLength + kLz77Overrun; the count lies between the
// declared length and that room. A declared length above 24 bits, which no
// header word holds, is refused as kNoRoom. Stops with kTruncated at a flag
// byte (kFlagByte), literal (kLiteral) or reference token (kReference) that
// lies past the input, and with kBadReference (detail: the displacement) at a
// reference that reaches before the start of the output.
DecodeResult DecodeLz77(const std::uint8_t* input, std::size_t inputSize,
                        std::uint32_t declaredLength, std::uint8_t* output, std::size_t outputSize);

// Type 2. symbolSize 8 selects 8-bit symbols, any other value 4-bit symbols
// (two per byte, the first in the low nibble). Room: declaredLength, which is
// the count. Stops with kTruncated when the input ends before the tree-size
// byte (kTreeSize), within the node table (kTreeTable) or before a whole
// bit-stream word that decoding needs (kBitStreamWord, at the word's start),
// and with kBadTree when a step would read a node pair past the tree size S
// (kTreeNode, at the bit-stream word that holds the step's bit; detail: the
// pair index).
DecodeResult DecodeHuffman(const std::uint8_t* input, std::size_t inputSize,
                           std::uint32_t declaredLength, std::uint8_t* output,
                           std::size_t outputSize, std::uint8_t symbolSize);

// Type 3. Room: declaredLength + kRunLengthOverrun; the count lies between
// the declared length and that room. A declared length above 24 bits is
// refused as kNoRoom. Stops with kTruncated at a flag byte (kFlagByte), run
// value (kRunValue) or literal block (kLiteralBlock, at its first data byte)
// that lies past the input.
DecodeResult DecodeRunLength(const std::uint8_t* input, std::size_t inputSize,
                             std::uint32_t declaredLength, std::uint8_t* output,
                             std::size_t outputSize);

// Type 8. elementSize 8 selects 8-bit elements, any other value 16-bit ones.
// The count, which is also the room, is declaredLength for 8-bit elements and
// declaredLength rounded down to whole 16-bit elements otherwise; a length
// without one whole element is kZeroLength. The whole elements that the
// input holds are decoded; then an element past the input stops decoding
// with kTruncated (kElement).
DecodeResult UnfilterDiff(const std::uint8_t* input, std::size_t inputSize,
                          std::uint32_t declaredLength, std::uint8_t* output,
                          std::size_t outputSize, std::uint8_t elementSize);

}  // namespace kvz
