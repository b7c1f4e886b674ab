/*
 * Chooses among the stream coders: by a given type, or by trying each type and keeping the
 * smallest stream. EncodeSmallest runs the coders through EncodeAs into a work buffer sized by
 * EncodeRoom, so the caller's room is compared only with the winner. The output is written once,
 * at the end, and a failure leaves it untouched.
 */
#include <algorithm>
#include <utility>

#include "codec/byte_buffer.h"
#include "encode/cost_model.h"
#include "encode/encode.h"

namespace kvz {
namespace {

constexpr unsigned kNibbleBits = 4;
constexpr unsigned kByteBits = 8;
constexpr unsigned kHalfwordBits = 16;

}  // namespace

const char* StreamTypeName(StreamType type) {
  switch (type) {
    case StreamType::kStored:
      return "stored";
    case StreamType::kLz77:
      return "lz77";
    case StreamType::kHuffman4:
      return "huffman4";
    case StreamType::kHuffman8:
      return "huffman8";
    case StreamType::kRunLength:
      return "run-length";
    case StreamType::kDiff8:
      return "diff8";
    case StreamType::kDiff16:
      return "diff16";
  }
  return "unknown";
}

std::size_t EncodeRoom(std::size_t inputSize) {
  // The largest stream of every type is within the input's size, a flag
  // byte per 8 bytes (LZ77 of literals only), and a Huffman table of 256
  // leaves with a last partial word (the codes average at most 8 bits a
  // byte).
  constexpr std::size_t kLargestTable = 512 + cost::kHuffmanWordBytes;
  // The 1 covers a last partial group of tokens: 9 literals need two flag bytes, and 9 / 8 + 1 is
  // 2.
  return kStreamHeaderSize + inputSize + inputSize / cost::kLz77TokensPerGroup + 1 + kLargestTable;
}

EncodeResult EncodeAs(StreamType type, const std::uint8_t* input, std::size_t inputSize,
                      std::uint8_t* output, std::size_t outputSize, const EncodeOptions& options) {
  switch (type) {
    case StreamType::kStored:
      return EncodeStored(input, inputSize, output, outputSize);
    case StreamType::kLz77:
      return EncodeLz77(input, inputSize, output, outputSize, options);
    case StreamType::kHuffman4:
      return EncodeHuffman(input, inputSize, output, outputSize, kNibbleBits);
    case StreamType::kHuffman8:
      return EncodeHuffman(input, inputSize, output, outputSize, kByteBits);
    case StreamType::kRunLength:
      return EncodeRunLength(input, inputSize, output, outputSize);
    case StreamType::kDiff8:
      return EncodeDiff(input, inputSize, output, outputSize, kByteBits);
    case StreamType::kDiff16:
      return EncodeDiff(input, inputSize, output, outputSize, kHalfwordBits);
  }
  return {EncodeStatus::kEmptyInput, 0};
}

SmallestResult EncodeSmallest(const std::uint8_t* input, std::size_t inputSize,
                              std::uint8_t* output, std::size_t outputSize,
                              const EncodeOptions& options) {
  SmallestResult best;
  ByteBuffer scratch;
  // Empty input takes no buffer, since no coder can make a stream of it.
  if (inputSize > 0 && !scratch.Allocate(EncodeRoom(inputSize))) {
    best.result = {EncodeStatus::kOutOfMemory, 0};
    return best;
  }
  ByteBuffer kept;
  bool found = false;
  // In the order of decoding speed, so a later type must be smaller to win.
  for (StreamType type : kTypesByDecodeSpeed) {
    const EncodeResult result =
        EncodeAs(type, input, inputSize, scratch.data(), scratch.size(), options);
    // An odd length only rules out the 16-bit differences. Another failure ends the search, even
    // when an earlier type has already succeeded.
    if (result.status == EncodeStatus::kOddLength) continue;
    if (!result.ok()) {
      best.result = result;
      return best;
    }
    // Strictly smaller, so ties stay with the earlier type: stored and difference streams of one
    // input are equally long, and stored, tried first, is kept.
    if (!found || result.size < best.result.size) {
      found = true;
      best.result = result;
      best.type = type;
      // The new best moves to `kept`, and the beaten stream's buffer becomes the next work buffer.
      // On the first success `kept` was still empty, so a second buffer is allocated then; two
      // serve the whole search.
      std::swap(scratch, kept);
      if (scratch.empty() && !scratch.Allocate(EncodeRoom(inputSize))) {
        best.result = {EncodeStatus::kOutOfMemory, 0};
        return best;
      }
    }
  }
  // The size reported is the winner's: a best stream of 90 bytes with room for 80 gives kNoRoom
  // and 90, with `type` still naming the winner.
  if (outputSize < best.result.size) {
    best.result = {EncodeStatus::kNoRoom, best.result.size};
    return best;
  }
  std::copy_n(kept.data(), best.result.size, output);
  return best;
}

}  // namespace kvz
