#pragma once

// Encoders for every stream type the decoders read, each writing the
// shortest stream its format allows for the data.
//
// Each coder is a plain function over buffers: it is told the size of its
// input and the room of its output, writes one whole stream (header word and
// codec data) at the start of the output and returns its size. It never
// reads or writes outside the buffers it is given, and on any result but kOk
// the output's content is not defined. Work memory is taken on the heap and
// its lack is a result (kOutOfMemory), never an exception.
//
// Every stream declares the input's size as its length and decodes to
// exactly the input: no token or block runs past its end.

#include <cstddef>
#include <cstdint>

namespace kvz {

enum class StreamType : std::uint8_t {
  kStored,
  kLz77,
  kHuffman4,
  kHuffman8,
  kRunLength,
  kDiff8,
  kDiff16,
};

inline constexpr StreamType kAllStreamTypes[] = {
    StreamType::kStored,    StreamType::kLz77,  StreamType::kHuffman4, StreamType::kHuffman8,
    StreamType::kRunLength, StreamType::kDiff8, StreamType::kDiff16};

// The name a user gives the type on a command line: "stored", "lz77",
// "huffman4", "huffman8", "run-length", "diff8", "diff16".
const char* StreamTypeName(StreamType type);

enum class EncodeStatus : std::uint8_t {
  kOk,
  kEmptyInput,   // a stream cannot declare length 0
  kTooLong,      // more than the 16,777,215 bytes a header word declares
  kOddLength,    // 16-bit differences: an odd last byte would not be decoded
  kNoRoom,       // the output is smaller than the stream (size: the room needed)
  kOutOfMemory,  // work memory could not be had
  kNoTree,       // Huffman: no code tree of the data's symbols could be laid out
};

struct EncodeResult {
  EncodeStatus status = EncodeStatus::kOk;
  std::size_t size = 0;  // the stream's bytes; kNoRoom: the room it needs
  constexpr bool ok() const { return status == EncodeStatus::kOk; }
};

struct EncodeOptions {
  // LZ77 without references of displacement 1.
  bool vramSafe = false;
};

// Room that serves every type for `inputSize` bytes of input.
std::size_t EncodeRoom(std::size_t inputSize);

// Type 0, header byte 0x00.
EncodeResult EncodeStored(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                          std::size_t outputSize);

// Type 1: an optimal parse. The fewest bits (9 per literal, 17 per
// reference), which are the fewest bytes; among those, the fewest tokens.
EncodeResult EncodeLz77(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                        std::size_t outputSize, const EncodeOptions& options = {});

// Type 2 with 4-bit (nibble, low one first) or 8-bit symbols: a Huffman
// code over the data's own symbols, its tree laid out so that every node's
// offset field fits.
EncodeResult EncodeHuffman(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                           std::size_t outputSize, unsigned symbolBits);

// Type 3: the shortest sequence of runs and literal blocks; among the
// shortest, the fewest blocks.
EncodeResult EncodeRunLength(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                             std::size_t outputSize);

// Type 8 with 8- or 16-bit elements (16-bit needs an even input size).
EncodeResult EncodeDiff(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                        std::size_t outputSize, unsigned elementBits);

// One of the above by its type.
EncodeResult EncodeAs(StreamType type, const std::uint8_t* input, std::size_t inputSize,
                      std::uint8_t* output, std::size_t outputSize,
                      const EncodeOptions& options = {});

// The types in the order of their decoders' speed, fastest first: between
// streams of one size the earlier type wins.
inline constexpr StreamType kTypesByDecodeSpeed[] = {
    StreamType::kStored, StreamType::kRunLength, StreamType::kDiff16,  StreamType::kDiff8,
    StreamType::kLz77,   StreamType::kHuffman8,  StreamType::kHuffman4};

struct SmallestResult {
  EncodeResult result;
  StreamType type = StreamType::kStored;
};

// Every type that can hold the input, the smallest stream kept (ties to the
// type whose decoder is fastest) and written to the output.
SmallestResult EncodeSmallest(const std::uint8_t* input, std::size_t inputSize,
                              std::uint8_t* output, std::size_t outputSize,
                              const EncodeOptions& options = {});

}  // namespace kvz
