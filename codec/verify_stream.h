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
#include "codec/spare_processors.h"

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

// The stream's bytes at any offset, from several threads at once.
class RangeReader {
 public:
  // Copies up to `size` (at least 1) of the bytes from `offset` on into `to`
  // and returns how many; 0 when none can be had (the reader keeps why for
  // its owner). Safe to call from several threads at once.
  virtual std::size_t ReadAt(std::uint8_t* to, std::size_t size, std::size_t offset) = 0;
  // Told, once, the bytes that the ranges are about to read, for a reader
  // that can have them read ahead in order; by default nothing.
  virtual void ReadAhead(std::size_t /*offset*/, std::size_t /*size*/) {}

 protected:
  ~RangeReader() = default;
};

// Verifying a long Huffman stream in ranges at once: each range counts its
// codes from a guessed code boundary at its start, and the exact parse takes
// their counts over where it meets their boundaries, so the result is the
// one sequential verification gives.
struct RangeSplit {
  RangeReader* ranges = nullptr;     // the stream's bytes by offset; null: never split
  SpareProcessors* spare = nullptr;  // null or none to spare: ranges run on the calling thread
  // Bit-stream bytes per range. 0: only streams of at least
  // kSplitMinBitStream bytes are split, and only when processors are spared.
  std::size_t rangeSize = 0;
  // Set when the stream was verified in ranges, which read all of it: the
  // sequential reader is then left where it stopped and is not to be read on.
  bool used = false;
  // Then: the ranges counted apart from the exact parse, and those whose
  // counts it took over where it met their boundaries (it parsed the rest
  // itself, or had passed them).
  std::size_t chains = 0;
  std::size_t met = 0;
};

// Bit streams shorter than this are verified on one thread, and a range
// holds at least kMinRangeSize bytes of it, unless a split says otherwise.
inline constexpr std::size_t kSplitMinBitStream = std::size_t{1} << 20;
inline constexpr std::size_t kMinRangeSize = std::size_t{512} << 10;

// The memory a borrowed thread verifies ranges in: a pool made with it
// (SpareProcessors' scratchSize) has it at hand before the first stream.
std::size_t RangeScratchSize();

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
// The same, a long Huffman stream in ranges as `split` allows; `reader` and
// `split.ranges` give the same bytes.
DecodeResult VerifyStream(StreamReader& reader, std::size_t streamSize, std::size_t pieceSize,
                          ByteBuffer& window, KeptBytes& kept, RangeSplit& split);

// The same for a stream held in memory, read in pieces of `pieceSize` bytes.
DecodeResult VerifyStream(std::span<const std::uint8_t> input, KeptBytes& kept,
                          std::size_t pieceSize = kDefaultPieceSize);
// The same, a Huffman stream in ranges of `rangeSize` bytes (at least 1) of
// its bit stream, on threads taken from `spare` (null: on the calling thread).
DecodeResult VerifyStreamInRanges(std::span<const std::uint8_t> input, KeptBytes& kept,
                                  std::size_t pieceSize, std::size_t rangeSize,
                                  SpareProcessors* spare);

}  // namespace kvz
