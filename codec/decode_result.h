#pragma once

// What a codec or the stream frame says about one decode: the count, and for
// a stream that does not decode, why and where decoding stopped. The list of
// reasons is closed; the programs turn them into text.

#include <cstddef>
#include <cstdint>

namespace kvz {

// Why decoding stopped.
enum class DecodeStatus : std::uint8_t {
  kOk,
  kZeroLength,    // declared length 0, or a 16-bit difference stream with no whole element
  kTruncated,     // decoding needs a byte (Huffman: a whole bit-stream word) past the input's
                  // end; also an input shorter than the 4-byte header word (frame)
  kBadReference,  // an LZ77 reference reaches before the start of the output
  kBadTree,       // a Huffman step reads a node pair past the tree size
  kNoRoom,        // the caller's output is smaller than the codec needs (never from DecodeStream)
  kOutOfMemory,   // DecodeStream could not allocate the destination
};

// What decoding was reading when it stopped.
enum class DecodeItem : std::uint8_t {
  kNone,
  kHeaderWord,     // the stream's 4-byte header word (frame)
  kStoredData,     // the declared bytes of a stored stream (frame)
  kFlagByte,       // LZ77 group flags, or a run-length block's flag byte
  kLiteral,        // an LZ77 literal byte
  kReference,      // an LZ77 reference token
  kRunValue,       // the value byte of a run-length run
  kLiteralBlock,   // the data bytes of a run-length literal block, behind its flag byte
  kElement,        // a difference-filter element
  kTreeSize,       // the Huffman tree-size byte
  kTreeTable,      // the Huffman node table behind the tree-size byte
  kBitStreamWord,  // a 32-bit word of the Huffman bit stream
  kTreeNode,       // a Huffman tree step
};

struct DecodeResult {
  std::uint32_t count = 0;  // decoded bytes at the start of the output; 0 unless kOk
  DecodeStatus status = DecodeStatus::kOk;
  DecodeItem item = DecodeItem::kNone;
  // Where the item that failed starts: a codec counts from the start of its
  // codec data, DecodeStream from the start of the stream. 0 for kOk.
  std::uint32_t inputOffset = 0;
  // Bytes decoded when decoding stopped. 0 for kOk.
  std::uint32_t outputOffset = 0;
  // kTruncated: the bytes the item needs past the end of the input;
  // kBadReference: the reference's displacement;
  // kBadTree: the index of the pair read;
  // kNoRoom: the output room the codec needs;
  // kOutOfMemory: the bytes DecodeStream could not allocate. 0 otherwise.
  std::uint32_t detail = 0;

  constexpr bool ok() const { return status == DecodeStatus::kOk; }
  constexpr bool operator==(const DecodeResult&) const = default;
};

// Every way out of a codec or the frame for a stream that does not decode,
// so that a reader sees all exits at once and the loops keep no more state
// than the positions they have anyway. Cold: the loops that call it are laid
// out for the streams that decode.
[[gnu::cold]] inline DecodeResult DecodeFailure(DecodeStatus status, DecodeItem item,
                                                std::size_t inputOffset, std::size_t outputOffset,
                                                std::size_t detail) {
  DecodeResult result;
  result.status = status;
  result.item = item;
  result.inputOffset = static_cast<std::uint32_t>(inputOffset);
  result.outputOffset = static_cast<std::uint32_t>(outputOffset);
  result.detail = static_cast<std::uint32_t>(detail);
  return result;
}

}  // namespace kvz
