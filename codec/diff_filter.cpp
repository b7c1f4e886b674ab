#include <cstring>

#include "codec/codecs.h"
#include "codec/unfilled.h"

namespace kvz {
namespace {

constexpr std::uint8_t kEightBitElements = 8;
constexpr std::size_t kWideElementSize = 2;
constexpr unsigned kBitsPerByte = 8;

// Every way a stream can be invalid leaves through here.
constexpr std::uint32_t Invalid() { return 0; }

constexpr std::size_t RoundUpToFill(std::size_t size) {
  return (size + kFillAlignment - 1) / kFillAlignment * kFillAlignment;
}

}  // namespace

std::uint32_t UnfilterDiffUnfilled(const std::uint8_t* input, std::size_t inputSize,
                                   std::uint32_t declaredLength, std::uint8_t* output,
                                   std::size_t outputSize, std::uint8_t elementSize) {
  const bool eightBit = elementSize == kEightBitElements;
  // 16-bit elements cover the declared length rounded down to whole elements;
  // a length without one whole element decodes nothing and is invalid.
  const std::size_t count = eightBit
                                ? std::size_t{declaredLength}
                                : std::size_t{declaredLength} / kWideElementSize * kWideElementSize;
  if (count == 0) return Invalid();
  if (outputSize < count) return Invalid();
  if (inputSize < count) return Invalid();

  // Each element is the previous one plus its stored difference, so the
  // output is the running sum of the input; the first element is 0 plus itself.
  if (eightBit) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
      sum = static_cast<std::uint8_t>(sum + input[i]);
      output[i] = sum;
    }
  } else {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < count; i += kWideElementSize) {
      const unsigned difference = input[i] | unsigned{input[i + 1]} << kBitsPerByte;
      sum = static_cast<std::uint16_t>(sum + difference);
      output[i] = static_cast<std::uint8_t>(sum);
      output[i + 1] = static_cast<std::uint8_t>(sum >> kBitsPerByte);
    }
  }
  return static_cast<std::uint32_t>(count);
}

std::uint32_t UnfilterDiff(const std::uint8_t* input, std::size_t inputSize,
                           std::uint32_t declaredLength, std::uint8_t* output,
                           std::size_t outputSize, std::uint8_t elementSize) {
  // Room for the elements and the zero fill, or nothing is written.
  if (outputSize < RoundUpToFill(declaredLength)) return Invalid();
  const std::uint32_t count =
      UnfilterDiffUnfilled(input, inputSize, declaredLength, output, outputSize, elementSize);
  if (count != 0) ZeroFill(output, count);
  return count;
}

}  // namespace kvz
