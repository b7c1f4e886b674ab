#include <cstring>

#include "codec/codecs.h"
#include "codec/decode_stream.h"

namespace kvz {
namespace {

constexpr unsigned kRunFlag = 0x80;
constexpr unsigned kLengthMask = 0x7F;
constexpr std::size_t kMinRunLength = 3;
constexpr std::size_t kMinLiteralLength = 1;
constexpr std::size_t kFillAlignment = 4;

// Every way a stream can be invalid leaves through here.
constexpr std::uint32_t Invalid() { return 0; }

}  // namespace

std::uint32_t DecodeRunLength(const std::uint8_t* input, std::size_t inputSize,
                              std::uint32_t declaredLength, std::uint8_t* output,
                              std::size_t outputSize) {
  // Larger lengths would let the count wrap; no header word holds them.
  if (declaredLength == 0 || declaredLength > kMaxDeclaredLength) return Invalid();
  // The last block may run kRunLengthMaxOverrun bytes past the declared
  // length and the zero fill 3 more: with this room no write below can leave
  // the output.
  if (outputSize < kRunLengthSlack || outputSize - kRunLengthSlack < declaredLength) {
    return Invalid();
  }

  const std::uint8_t* in = input;
  const std::uint8_t* const inEnd = input + inputSize;
  std::uint8_t* out = output;
  std::uint8_t* const outStop = output + declaredLength;

  // Only whole blocks are tested: the one that crosses the declared length is
  // finished and its bytes past it count.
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

  const std::size_t count = static_cast<std::size_t>(out - output);
  std::memset(out, 0, (kFillAlignment - count % kFillAlignment) % kFillAlignment);
  return static_cast<std::uint32_t>(count);
}

}  // namespace kvz
