#pragma once

// Verifying one compressed stream: the same parse as DecodeStream and the
// same DecodeResult, with the decoded bytes counted rather than kept, apart
// from the first kKeptSize of them. The stream may arrive in pieces, so a
// stream of any length is verified in the same bounded memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/byte_buffer.h"
#include "codec/decode_result.h"

namespace kvz {

// The decoded bytes a verification keeps: as many as a file header needs.
inline constexpr std::size_t kKeptSize = 28;
using KeptBytes = std::array<std::uint8_t, kKeptSize>;

// Where the stream's bytes come from, in order.
class StreamReader {
 public:
  // Copies up to `size` (at least 1) of the next bytes into `to` and returns
  // how many; 0 when no more can be had (the stream ended or cannot be read:
  // the reader keeps the difference for its owner).
  virtual std::size_t Read(std::uint8_t* to, std::size_t size) = 0;

 protected:
  ~StreamReader() = default;
};

// The size of the pieces a verification reads the stream in.
inline constexpr std::size_t kDefaultPieceSize = 256 * 1024;

// Verifies the stream of `streamSize` bytes that `reader` gives, asking it
// for pieces of at most `pieceSize` bytes (at least 1), in a window that
// `window` is grown to hold (pieceSize plus a small margin; kept for the
// next call). The result is what DecodeStream gives for the same bytes; on
// kOk the first min(count, kKeptSize) bytes of `kept` are the decoded data's
// first bytes, and on another stop the first min(outputOffset, kKeptSize).
// The window that cannot be allocated is kOutOfMemory (detail: its size).
// When the reader gives fewer than `streamSize` bytes, zeros stand in for
// the rest and the result is not to be trusted: the reader's owner knows
// that the read failed.
//
// Stored and difference streams are not parsed past their first bytes: their
// count and whether they are cut short follow from the lengths. The reader
// may thus be left with bytes that were never asked for.
DecodeResult VerifyStream(StreamReader& reader, std::size_t streamSize, std::size_t pieceSize,
                          ByteBuffer& window, KeptBytes& kept);

// The same for a stream held in memory, read in pieces of `pieceSize` bytes.
DecodeResult VerifyStream(std::span<const std::uint8_t> input, KeptBytes& kept,
                          std::size_t pieceSize = kDefaultPieceSize);

}  // namespace kvz
