#include <cstring>

#include "codec/codecs.h"
#include "codec/decode_stream.h"

namespace kvz {
namespace {

constexpr unsigned kFirstFlagBit = 0x80;  // bit 7 describes a group's first token
constexpr std::ptrdiff_t kReferenceSize = 2;
constexpr unsigned kLengthShift = 4;
constexpr std::size_t kMinReferenceLength = 3;
constexpr unsigned kDisplacementHighMask = 0x0F;
constexpr unsigned kDisplacementHighShift = 8;
constexpr std::size_t kFillAlignment = 4;

// Every way a stream can be invalid leaves through here.
constexpr std::uint32_t Invalid() { return 0; }

}  // namespace

std::uint32_t DecodeLz77(const std::uint8_t* input, std::size_t inputSize,
                         std::uint32_t declaredLength, std::uint8_t* output,
                         std::size_t outputSize) {
  // Larger lengths would let the count wrap; no header word holds them.
  if (declaredLength == 0 || declaredLength > kMaxDeclaredLength) return Invalid();
  // The last token may run kLz77MaxOverrun bytes past the declared length and
  // the zero fill 3 more: with this room no write below can leave the output.
  if (outputSize < kLz77Slack || outputSize - kLz77Slack < declaredLength) return Invalid();

  const std::uint8_t* in = input;
  const std::uint8_t* const inEnd = input + inputSize;
  std::uint8_t* out = output;
  std::uint8_t* const outStop = output + declaredLength;

  for (;;) {
    if (inEnd - in < 1) return Invalid();
    const unsigned flags = *in++;
    for (unsigned flagBit = kFirstFlagBit; flagBit != 0; flagBit >>= 1) {
      if (flags & flagBit) {
        if (inEnd - in < kReferenceSize) return Invalid();
        const unsigned b1 = in[0];
        const unsigned b2 = in[1];
        in += kReferenceSize;
        const std::size_t length = (b1 >> kLengthShift) + kMinReferenceLength;
        const std::size_t displacement =
            ((b1 & kDisplacementHighMask) << kDisplacementHighShift | b2) + 1;
        if (displacement > static_cast<std::size_t>(out - output)) return Invalid();
        const std::uint8_t* from = out - displacement;
        if (displacement >= length) {
          std::memcpy(out, from, length);
        } else {
          // Overlapping: each byte may be one this reference just wrote.
          for (std::size_t i = 0; i < length; ++i) out[i] = from[i];
        }
        out += length;
      } else {
        if (inEnd - in < 1) return Invalid();
        *out++ = *in++;
      }
      // Only whole tokens are tested: the one that crosses the declared
      // length is finished and its bytes past it count.
      if (out >= outStop) {
        const std::size_t count = static_cast<std::size_t>(out - output);
        std::memset(out, 0, (kFillAlignment - count % kFillAlignment) % kFillAlignment);
        return static_cast<std::uint32_t>(count);
      }
    }
  }
}

}  // namespace kvz
