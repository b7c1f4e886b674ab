#pragma once

// The four codecs behind the stream frame. Each is a plain function that is
// told the size of its input and of its output, and returns the count: the
// number of decoded bytes at the start of the output. A count of 0 means the
// stream is invalid (its data ends before decoding does, it refers outside
// what was decoded, or it declares length 0) or the output is smaller than
// the codec's room for the declared length. No codec reads or writes outside
// the sizes it is given; what it writes behind the count, if anything, is
// zero fill up to the next multiple of 4. Input bytes behind what decoding
// needs never change the result (a codec may read ahead, never past
// inputSize), and an invalid stream may leave partial output behind.

#include <cstddef>
#include <cstdint>

namespace kvz {

// Bytes that a codec may write past the declared length: the largest
// overrun of its last token or block plus its zero fill to a multiple of 4
// (Huffman writes exactly the declared length).
inline constexpr std::size_t kLz77Slack = 17 + 3;
inline constexpr std::size_t kRunLengthSlack = 129 + 3;
inline constexpr std::size_t kDiffFilterSlack = 3;
// Room past the declared length that serves every codec.
inline constexpr std::size_t kCodecSlack = kRunLengthSlack;

// Largest count each codec can return for a declared length.
inline constexpr std::size_t kLz77MaxOverrun = 17;
inline constexpr std::size_t kRunLengthMaxOverrun = 129;

// Type 1. Output room: declaredLength + kLz77Slack. The token that crosses
// the declared length is finished, so the count may exceed it by up to
// kLz77MaxOverrun. Invalid when the declared length is 0 or above 24 bits, a
// flag byte or token lies past the input, or a reference reaches before the
// start of the output.
std::uint32_t DecodeLz77(const std::uint8_t* input, std::size_t inputSize,
                         std::uint32_t declaredLength, std::uint8_t* output,
                         std::size_t outputSize);

// Type 2. symbolSize 8 selects 8-bit symbols, any other value 4-bit symbols
// (two per byte, the first in the low nibble). Returns declaredLength and
// writes exactly that many bytes, or returns 0 when declaredLength is 0, when
// the input ends before the tree-size byte or before a whole bit-stream word
// that decoding needs, or when a step would read a node pair past the tree
// size S. When outputSize < declaredLength it returns 0 and writes nothing.
// Output room: declaredLength.
std::uint32_t DecodeHuffman(const std::uint8_t* input, std::size_t inputSize,
                            std::uint32_t declaredLength, std::uint8_t* output,
                            std::size_t outputSize, std::uint8_t symbolSize);

// Type 3. Output room: declaredLength + kRunLengthSlack. The block that
// crosses the declared length is finished, so the count may exceed it by up
// to kRunLengthMaxOverrun. Invalid when the declared length is 0 or above 24
// bits, or a flag byte, run value or literal byte lies past the input.
std::uint32_t DecodeRunLength(const std::uint8_t* input, std::size_t inputSize,
                              std::uint32_t declaredLength, std::uint8_t* output,
                              std::size_t outputSize);

// Type 8. elementSize 8 selects 8-bit elements, any other value 16-bit ones.
// The count is declaredLength for 8-bit elements and declaredLength rounded
// down to whole 16-bit elements otherwise. Output room: declaredLength rounded
// up to a multiple of 4 (at most declaredLength + kDiffFilterSlack). Invalid
// when no whole element is declared (length 0, or below 2 for 16-bit
// elements) or an element lies past the input.
std::uint32_t UnfilterDiff(const std::uint8_t* input, std::size_t inputSize,
                           std::uint32_t declaredLength, std::uint8_t* output,
                           std::size_t outputSize, std::uint8_t elementSize);

}  // namespace kvz
