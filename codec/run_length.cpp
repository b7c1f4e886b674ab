#include <cstring>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "codec/unfilled.h"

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
// longest block, written in whole 16-byte chunks, ends before the declared
// length. The bytes a chunked block writes past its end are overwritten by
// the blocks that follow, since decoding goes on at least to the declared
// length.
constexpr std::size_t kChunk = 16;
constexpr std::ptrdiff_t kMaxBlockInput = 1 + kMaxLiteralLength;
constexpr std::ptrdiff_t kMaxBlockOutput = (kMaxRunLength + kChunk - 1) / kChunk * kChunk;

// Every way a stream can be invalid leaves through here.
constexpr std::uint32_t Invalid() { return 0; }

// Writes `length` copies of `value` in whole chunks, up to 15 bytes more.
inline void FillChunked(std::uint8_t* out, std::size_t length, std::uint8_t value) {
  std::uint8_t chunk[kChunk];
  std::memset(chunk, value, kChunk);
  for (std::size_t done = 0; done < length; done += kChunk) std::memcpy(out + done, chunk, kChunk);
}

}  // namespace

std::uint32_t DecodeRunLengthUnfilled(const std::uint8_t* input, std::size_t inputSize,
                                      std::uint32_t declaredLength, std::uint8_t* output,
                                      std::size_t outputSize) {
  // Larger lengths would let the count wrap; no header word holds them.
  if (declaredLength == 0 || declaredLength > kMaxDeclaredLength) return Invalid();
  // The last block may run kRunLengthMaxOverrun bytes past the declared
  // length: with this room no write below can leave the output.
  if (outputSize < kRunLengthMaxOverrun || outputSize - kRunLengthMaxOverrun < declaredLength) {
    return Invalid();
  }

  const std::uint8_t* in = input;
  const std::uint8_t* const inEnd = input + inputSize;
  std::uint8_t* out = output;
  std::uint8_t* const outStop = output + declaredLength;

  while (inEnd - in >= kMaxBlockInput && outStop - out >= kMaxBlockOutput) {
    const unsigned flag = *in++;
    if (flag & kRunFlag) {
      const std::size_t length = (flag & kLengthMask) + kMinRunLength;
      FillChunked(out, length, *in++);
      out += length;
    } else {
      const std::size_t length = flag + kMinLiteralLength;
      // In whole chunks too: the bytes read past the block lie inside the
      // input, and those written past it are overwritten by what follows.
      for (std::size_t done = 0; done < length; done += kChunk) {
        std::memcpy(out + done, in + done, kChunk);
      }
      in += length;
      out += length;
    }
  }

  // Near an end: every block is bounded on its own. Only whole blocks are
  // tested: the one that crosses the declared length is finished and its
  // bytes past it count.
  while (out < outStop) {
    if (inEnd - in < 1) return Invalid();
    const unsigned flag = *in++;
    std::size_t length = 0;
    if (flag & kRunFlag) {
      length = (flag & kLengthMask) + kMinRunLength;
      if (inEnd - in < 1) return Invalid();
      std::memset(out, *in++, length);
    } else {
      length = flag + kMinLiteralLength;
      if (static_cast<std::size_t>(inEnd - in) < length) return Invalid();
      std::memcpy(out, in, length);
      in += length;
    }
    out += length;
  }
  return static_cast<std::uint32_t>(out - output);
}

std::uint32_t DecodeRunLength(const std::uint8_t* input, std::size_t inputSize,
                              std::uint32_t declaredLength, std::uint8_t* output,
                              std::size_t outputSize) {
  // Room for the longest overrun and the zero fill, or nothing is written.
  if (outputSize < kRunLengthSlack || outputSize - kRunLengthSlack < declaredLength) {
    return Invalid();
  }
  const std::uint32_t count =
      DecodeRunLengthUnfilled(input, inputSize, declaredLength, output, outputSize);
  if (count != 0) ZeroFill(output, count);
  return count;
}

}  // namespace kvz
