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
#include <span>

#include "codec/byte_buffer.h"
#include "codec/decode_result.h"

namespace kvz {

inline constexpr std::size_t kStreamHeaderSize = 4;
inline constexpr std::uint32_t kMaxDeclaredLength = 0xFFFFFF;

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

// What the frame knows of the stream types, for the programs that describe
// a stream or bound its load. A type without a codec is stored data.
//
// The type's name as a verdict line shows it: "lz77", "huffman",
// "run-length", "difference" or "stored".
const char* StreamTypeName(std::uint8_t type);
// The same as a sentence names the type's data: "LZ77", "Huffman",
// "run-length", "difference-filter" or "stored".
const char* StreamDataName(std::uint8_t type);
// The bytes of one element of the stream's decoded data: 2 for a
// difference filter of 16-bit elements, else 1. A declared length below it
// holds no whole element, and the stream is kZeroLength.
std::uint32_t StreamElementSize(const StreamHeader& header);
// The room DecodeStream gives the stream: its declared length and the bytes
// its codec may write past it.
std::size_t StreamRoom(const StreamHeader& header);
// The most bytes that a stream of `streamSize` bytes can decode to,
// whatever its type.
std::uint64_t MostDecodedFrom(std::uint64_t streamSize);

// Decodes the one stream that `input` holds into the start of `destination`.
//
// `destination` is grown, its content not kept, when it is smaller than the
// room the stream needs: the declared length plus its codec's overrun
// (kLz77Overrun, kRunLengthOverrun; none for the other types). A stream that
// decodes leaves the bytes of the destination behind the count as they were;
// one that does not may leave partial output in it. Bytes of the input
// behind what decoding needs are ignored.
//
// The result's offsets count from the start of the stream. A stream shorter
// than its header word is kTruncated (kHeaderWord), one that declares length
// 0 is kZeroLength (kHeaderWord), stored data cut short is kTruncated
// (kStoredData, at byte 4); the codecs' reasons are passed on. When the room
// cannot be allocated the result is kOutOfMemory and `destination` is as it
// was. Never kNoRoom.
DecodeResult DecodeStream(std::span<const std::uint8_t> input, ByteBuffer& destination);

// The same for callers that want only the count: 0 for every stream that
// does not decode, and when memory runs out.
std::uint32_t DecodeStream(std::uint32_t inputLength, const std::uint8_t* input,
                           ByteBuffer& destination);

}  // namespace kvz
