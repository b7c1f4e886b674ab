// Stored data and the difference filters: one byte out per byte in.

#include <algorithm>

#include "encode/cost_model.h"
#include "encode/encode.h"
#include "encode/stream_writer.h"

namespace kvz {
namespace {

constexpr std::uint8_t kTypeStored = 0;
// Bits 0-1 of the header byte times 8 give the element size.
constexpr std::uint8_t kDiff8Parameter = 1;
constexpr std::uint8_t kDiff16Parameter = 2;
constexpr unsigned kElement8 = 8;

// Settles every refusal before either encoder writes a byte, so a failed call leaves the output
// untouched. On success the size in the result is what both encoders hand back unchanged.
EncodeResult CheckPlain(std::size_t inputSize, std::size_t outputSize) {
  if (const EncodeResult check = encode_detail::CheckInput(inputSize); !check.ok()) return check;
  const auto size = static_cast<std::size_t>(cost::StreamBytes(cost::PlainDataBytes(inputSize)));
  if (outputSize < size) return encode_detail::NoRoom(size);
  return {EncodeStatus::kOk, size};
}

}  // namespace

EncodeResult EncodeStored(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                          std::size_t outputSize) {
  const EncodeResult result = CheckPlain(inputSize, outputSize);
  if (!result.ok()) return result;
  encode_detail::WriteStreamHeader(output, kTypeStored, 0, inputSize);
  std::copy_n(input, inputSize, output + kStreamHeaderSize);
  return result;
}

EncodeResult EncodeDiff(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                        std::size_t outputSize, unsigned elementBits) {
  // Every value other than 8 selects 16-bit elements.
  const bool bytes = elementBits == kElement8;
  // An odd input that is also too long passes this test, so CheckPlain reports kTooLong for it
  // instead. Past this point a 16-bit input has an even size, which keeps input[i + 1] below
  // inside the input.
  if (!bytes && inputSize % 2 != 0 && inputSize <= kMaxDeclaredLength) {
    return {EncodeStatus::kOddLength, 0};
  }
  const EncodeResult result = CheckPlain(inputSize, outputSize);
  if (!result.ok()) return result;
  encode_detail::WriteStreamHeader(output, kTypeDiffFilter,
                                   bytes ? kDiff8Parameter : kDiff16Parameter, inputSize);
  std::uint8_t* out = output + kStreamHeaderSize;
  if (bytes) {
    // The first byte has no predecessor and is kept as it is; it exists because CheckPlain refuses
    // an empty input.
    out[0] = input[0];
    for (std::size_t i = 1; i < inputSize; ++i) {
      // Wraps modulo 256: 0x02 after 0x05 gives 0xFD, and adding 0x05 back gives 0x02.
      out[i] = static_cast<std::uint8_t>(input[i] - input[i - 1]);
    }
    return result;
  }
  // Starting from 0 stores the first element whole without a separate case.
  unsigned previous = 0;
  for (std::size_t i = 0; i < inputSize; i += 2) {
    const unsigned element = input[i] | unsigned{input[i + 1]} << 8;
    // Wraps modulo 65,536: 0x0100 after 0x01FF gives 0xFF01, written as 01 FF.
    const unsigned difference = (element - previous) & 0xFFFFu;
    out[i] = static_cast<std::uint8_t>(difference);
    out[i + 1] = static_cast<std::uint8_t>(difference >> 8);
    previous = element;
  }
  return result;
}

}  // namespace kvz
