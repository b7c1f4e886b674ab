#include <cstring>

#include "codec/codecs.h"
#include "codec/decode_stream.h"

namespace kvz {
namespace {

constexpr unsigned kRunFlag = 0x80;
constexpr unsigned kLengthMask = 0x7F;
constexpr std::size_t kMinRunLength = 3;
constexpr std::size_t kMinLiteralLength = 1;
constexpr std::size_t kMaxRunLength = kLengthMask + kMinRunLength;
constexpr std::size_t kMaxLiteralLength = kLengthMask + kMinLiteralLength;

// Far from both ends, a block is decoded without bounds tests: its flag byte
// and the longest literal block fit in what is left of the input, and the
// block, written in whole 16-byte chunks, ends before the declared length.
// The bytes a chunked block writes past its end are overwritten by the
// blocks that follow, since decoding goes on at least to the declared
// length.
constexpr std::size_t kChunk = 16;
constexpr std::ptrdiff_t kMaxBlockInput = 1 + kMaxLiteralLength;
constexpr std::ptrdiff_t kMaxLiteralOutput = (kMaxLiteralLength + kChunk - 1) / kChunk * kChunk;
constexpr std::ptrdiff_t kMaxRunOutput = (kMaxRunLength + kChunk - 1) / kChunk * kChunk;

// Every way out for a stream that does not decode, so the loops keep no
// more state than the positions they have anyway.
[[gnu::cold]] DecodeResult Fail(DecodeStatus status, DecodeItem item, std::ptrdiff_t inputOffset,
                                std::ptrdiff_t outputOffset, std::size_t detail) {
  DecodeResult result;
  result.status = status;
  result.item = item;
  result.inputOffset = static_cast<std::uint32_t>(inputOffset);
  result.outputOffset = static_cast<std::uint32_t>(outputOffset);
  result.detail = static_cast<std::uint32_t>(detail);
  return result;
}

// Writes `length` copies of `value` in whole chunks, up to 15 bytes more.
inline void FillChunked(std::uint8_t* out, std::size_t length, std::uint8_t value) {
  std::uint8_t chunk[kChunk];
  std::memset(chunk, value, kChunk);
  for (std::size_t done = 0; done < length; done += kChunk) std::memcpy(out + done, chunk, kChunk);
}

// Copies a literal block of `length` bytes, 1 to 128, in whole chunks: a
// fixed number of moves for each of three sizes, so that the longest
// blocks, the usual ones in data without runs, need no loop. Up to 63 bytes
// past the block are read and written as well, never more than 128 in all.
constexpr std::size_t kShortLiterals = kChunk;
constexpr std::size_t kMediumLiterals = 4 * kChunk;
inline void CopyLiteralsChunked(std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
  std::memcpy(out, in, kChunk);
  if (length <= kShortLiterals) return;
  std::memcpy(out + kChunk, in + kChunk, kMediumLiterals - kChunk);
  if (length <= kMediumLiterals) return;
  std::memcpy(out + kMediumLiterals, in + kMediumLiterals, kMaxLiteralLength - kMediumLiterals);
}
static_assert(kMaxLiteralLength == 2 * kMediumLiterals && kMaxLiteralOutput == kMaxLiteralLength);

}  // namespace

DecodeResult DecodeRunLength(const std::uint8_t* input, std::size_t inputSize,
                             std::uint32_t declaredLength, std::uint8_t* output,
                             std::size_t outputSize) {
  if (declaredLength == 0) return Fail(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  // The last block may run kRunLengthOverrun bytes past the declared length:
  // with this room no write below can leave the output. Larger lengths than
  // a header word holds are refused, so the count cannot wrap.
  const std::size_t room = std::size_t{declaredLength} + kRunLengthOverrun;
  if (declaredLength > kMaxDeclaredLength || outputSize < room) {
    return Fail(DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0, room);
  }

  const std::uint8_t* in = input;
  const std::uint8_t* const inEnd = input + inputSize;
  std::uint8_t* out = output;
  std::uint8_t* const outStop = output + declaredLength;

  while (inEnd - in >= kMaxBlockInput && outStop - out >= kMaxRunOutput) {
    const unsigned flag = *in++;
    if (flag & kRunFlag) {
      const std::size_t length = (flag & kLengthMask) + kMinRunLength;
      FillChunked(out, length, *in++);
      out += length;
    } else {
      const std::size_t length = flag + kMinLiteralLength;
      // In whole chunks too: the bytes read past the block lie inside the
      // input, and those written past it are overwritten by what follows.
      CopyLiteralsChunked(out, in, length);
      in += length;
      out += length;
    }
  }
  // Closer to the end, literal blocks still fit their chunks.
  while (inEnd - in >= kMaxBlockInput && outStop - out >= kMaxLiteralOutput &&
         (*in & kRunFlag) == 0) {
    const std::size_t length = *in++ + kMinLiteralLength;
    CopyLiteralsChunked(out, in, length);
    in += length;
    out += length;
  }

  // Near an end: every block is bounded on its own. Only whole blocks are
  // tested: the one that crosses the declared length is finished and its
  // bytes past it count.
  while (out < outStop) {
    if (inEnd - in < 1) {
      return Fail(DecodeStatus::kTruncated, DecodeItem::kFlagByte, in - input, out - output, 1);
    }
    const unsigned flag = *in++;
    std::size_t length = 0;
    if (flag & kRunFlag) {
      length = (flag & kLengthMask) + kMinRunLength;
      if (inEnd - in < 1) {
        return Fail(DecodeStatus::kTruncated, DecodeItem::kRunValue, in - input, out - output, 1);
      }
      std::memset(out, *in++, length);
    } else {
      length = flag + kMinLiteralLength;
      const auto left = static_cast<std::size_t>(inEnd - in);
      if (left < length) {
        return Fail(DecodeStatus::kTruncated, DecodeItem::kLiteralBlock, in - input, out - output,
                    length - left);
      }
      std::memcpy(out, in, length);
      in += length;
    }
    out += length;
  }
  return {.count = static_cast<std::uint32_t>(out - output)};
}

}  // namespace kvz
