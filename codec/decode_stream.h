#pragma once

// One compressed stream in, its decoded bytes out.
//
// A stream is a 4-byte little-endian header word followed by the data of one
// codec: bits 0-3 hold a parameter of the type, bits 4-7 the type (1 LZ77,
// 2 Huffman, 3 run-length, 8 difference filter, anything else stored data)
// and bits 8-31 the declared length. Exactly one layer is decoded.
//
// The decoder never reads outside the input it is given nor writes outside
// the buffers it owns or is handed.

#include <cstddef>
#include <cstdint>

#include "codec/byte_buffer.h"

namespace kvz {

inline constexpr std::size_t kStreamHeaderSize = 4;
inline constexpr std::uint32_t kMaxDeclaredLength = 0xFFFFFF;

inline constexpr std::uint8_t kTypeStored = 0;
inline constexpr std::uint8_t kTypeLz77 = 1;
inline constexpr std::uint8_t kTypeHuffman = 2;
inline constexpr std::uint8_t kTypeRunLength = 3;
inline constexpr std::uint8_t kTypeDiffFilter = 8;

struct StreamHeader {
  std::uint8_t parameter = 0;        // bits 0-3
  std::uint8_t type = 0;             // bits 4-7
  std::uint32_t declaredLength = 0;  // bits 8-31
};

// Reads the header word from the first kStreamHeaderSize bytes of `bytes`.
StreamHeader ParseStreamHeader(const std::uint8_t* bytes);

// Decodes the stream held in input[0, inputLength) into the start of
// `destination` and returns the number of decoded bytes (the count).
//
// The count is 0 when the stream is invalid: shorter than its header word,
// declaring length 0, or holding data that its codec cannot decode within
// the input. Bytes behind what decoding needs are ignored.
//
// `destination` keeps its size when the count fits in it and is grown to
// hold the count when it does not. A stream that decodes leaves the bytes
// of it past the count as they were; an invalid one (count 0) may leave
// partial output in it, since codecs decode straight into a destination
// with room for the declared length and their overrun.
// When memory runs out, the process ends with ExitOutOfMemory.
std::uint32_t DecodeStream(std::uint32_t inputLength, const std::uint8_t* input,
                           ByteBuffer& destination);

// Writes "Error: Memory is not enough.\n" to standard error and ends the
// process with exit code 1. Open stdio streams are flushed on the way out.
[[noreturn]] void ExitOutOfMemory();

}  // namespace kvz
