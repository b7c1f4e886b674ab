#include "tests/support/reference_codecs.h"

namespace kvz::test {
namespace {

// Zero bytes from `count` up to the next multiple of 4; returns `count`.
std::uint32_t ZeroFill(std::uint8_t* output, std::uint32_t count) {
  for (std::uint32_t at = count; at % 4 != 0; ++at) output[at] = 0;
  return count;
}

}  // namespace

std::uint32_t ReferenceLz77(const std::uint8_t* input, std::size_t inputSize,
                            std::uint32_t declaredLength, std::uint8_t* output,
                            std::size_t outputSize) {
  if (declaredLength == 0 || outputSize < std::size_t{declaredLength} + 20) return 0;
  std::size_t read = 0;
  std::uint32_t write = 0;
  for (;;) {
    if (read >= inputSize) return 0;
    const std::uint8_t flags = input[read++];
    for (int token = 0; token < 8; ++token) {
      if (read >= inputSize) return 0;
      const std::uint8_t b1 = input[read++];
      if (flags & (0x80 >> token)) {
        if (read >= inputSize) return 0;
        const std::uint8_t b2 = input[read++];
        const std::uint32_t length = (b1 >> 4) + 3;
        const std::uint32_t displacement = ((b1 & 0x0F) << 8 | b2) + 1;
        if (displacement > write) return 0;
        for (std::uint32_t i = 0; i < length; ++i) {
          output[write] = output[write - displacement];
          ++write;
        }
      } else {
        output[write++] = b1;
      }
      if (write >= declaredLength) return ZeroFill(output, write);
    }
  }
}

std::uint32_t ReferenceHuffman(const std::uint8_t* input, std::size_t inputSize,
                               std::uint32_t declaredLength, std::uint8_t* output,
                               std::size_t outputSize, std::uint8_t symbolSize) {
  if (declaredLength == 0 || outputSize < declaredLength || inputSize < 1) return 0;
  const std::uint32_t treeSize = input[0];
  std::size_t wordAt = (treeSize + 1) * 2;
  std::uint32_t count = 0;
  bool pending = false;
  std::uint8_t kept = 0;
  std::uint8_t node = 0;
  std::uint32_t pair = 1;
  bool atRoot = true;
  for (;;) {
    if (inputSize < 4 || wordAt > inputSize - 4) return 0;
    const std::uint32_t word =
        std::uint32_t{input[wordAt]} | std::uint32_t{input[wordAt + 1]} << 8 |
        std::uint32_t{input[wordAt + 2]} << 16 | std::uint32_t{input[wordAt + 3]} << 24;
    wordAt += 4;
    for (int bit = 31; bit >= 0; --bit) {
      if (atRoot) {
        node = input[1];
        pair = 1;
        atRoot = false;
      }
      const std::uint32_t b = (word >> bit) & 1;
      if (pair > treeSize) return 0;
      const std::uint8_t child = input[2 * pair + b];
      const bool leaf = b == 0 ? (node & 0x80) != 0 : (node & 0x40) != 0;
      if (!leaf) {
        node = child;
        pair += (node & 0x3F) + 1;
        continue;
      }
      if (symbolSize == 8) {
        output[count++] = child;
      } else if (!pending) {
        kept = child;
        pending = true;
      } else {
        output[count++] = static_cast<std::uint8_t>(kept | (child << 4));
        pending = false;
      }
      if (count >= declaredLength) return count;
      atRoot = true;
    }
  }
}

std::uint32_t ReferenceRunLength(const std::uint8_t* input, std::size_t inputSize,
                                 std::uint32_t declaredLength, std::uint8_t* output,
                                 std::size_t outputSize) {
  if (declaredLength == 0 || outputSize < std::size_t{declaredLength} + 132) return 0;
  std::size_t read = 0;
  std::uint32_t write = 0;
  do {
    if (read >= inputSize) return 0;
    const std::uint8_t flag = input[read++];
    if (flag & 0x80) {
      if (read >= inputSize) return 0;
      const std::uint8_t value = input[read++];
      for (std::uint32_t i = 0; i < std::uint32_t{(flag & 0x7Fu) + 3}; ++i) output[write++] = value;
    } else {
      for (std::uint32_t i = 0; i < std::uint32_t{flag + 1u}; ++i) {
        if (read >= inputSize) return 0;
        output[write++] = input[read++];
      }
    }
  } while (write < declaredLength);
  return ZeroFill(output, write);
}

std::uint32_t ReferenceUnfilterDiff(const std::uint8_t* input, std::size_t inputSize,
                                    std::uint32_t declaredLength, std::uint8_t* output,
                                    std::size_t outputSize, std::uint8_t elementSize) {
  if (outputSize < ((std::size_t{declaredLength} + 3) & ~std::size_t{3})) return 0;
  if (elementSize == 8) {
    if (declaredLength == 0 || inputSize < declaredLength) return 0;
    output[0] = input[0];
    for (std::uint32_t k = 1; k < declaredLength; ++k) {
      output[k] = static_cast<std::uint8_t>(input[k] + output[k - 1]);
    }
    return ZeroFill(output, declaredLength);
  }
  const std::uint32_t elements = declaredLength / 2;
  if (elements == 0 || inputSize < 2 * std::size_t{elements}) return 0;
  output[0] = input[0];
  output[1] = input[1];
  for (std::uint32_t k = 1; k < elements; ++k) {
    const unsigned previous = output[2 * k - 2] | output[2 * k - 1] << 8;
    const unsigned difference = input[2 * k] | input[2 * k + 1] << 8;
    const unsigned sum = (previous + difference) & 0xFFFF;
    output[2 * k] = static_cast<std::uint8_t>(sum);
    output[2 * k + 1] = static_cast<std::uint8_t>(sum >> 8);
  }
  return ZeroFill(output, 2 * elements);
}

}  // namespace kvz::test
