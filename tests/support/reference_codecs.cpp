/*
 * Decodes four kinds of stream body (LZ77, Huffman, run-length and difference-filtered) that start
 * behind the stream's header word; the caller passes the declared length. Each decoder stands
 * alone: it refuses a length of zero, then an output that is too small, and only then reads input,
 * checking the bytes left before it takes them. Success goes through Done with the bytes written.
 * A failure names the item that could not be read, the input and output offsets, and a number such
 * as the bytes missing or the room needed.
 */
#include "tests/support/reference_codecs.h"

namespace kvz::test {
namespace {

// The largest length that three bytes can hold. LZ77 and run-length refuse anything above it with
// kNoRoom, however large the output is.
constexpr std::uint32_t kMaxDeclared = 0xFFFFFF;

// Sets nothing but the count, so success rests on the defaults of DecodeResult.
DecodeResult Done(std::size_t count) {
  DecodeResult result;
  result.count = static_cast<std::uint32_t>(count);
  return result;
}

}  // namespace

DecodeResult ReferenceLz77(const std::uint8_t* input, std::size_t inputSize,
                           std::uint32_t declaredLength, std::uint8_t* output,
                           std::size_t outputSize) {
  if (declaredLength == 0)
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  // The last reference can start with one byte still to go and write 18, which ends 17 past the
  // declared length.
  const std::size_t room = std::size_t{declaredLength} + 17;
  if (declaredLength > kMaxDeclared || outputSize < room) {
    return DecodeFailure(DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0, room);
  }
  std::size_t read = 0;
  std::size_t write = 0;
  for (;;) {
    if (read >= inputSize)
      return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kFlagByte, read, write, 1);
    const std::uint8_t flags = input[read++];
    for (int token = 0; token < 8; ++token) {
      // Flags are taken from the top bit down: 0x40 means a literal, then a reference.
      if (flags & (0x80 >> token)) {
        if (inputSize - read < 2) {
          return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kReference, read, write,
                               2 - (inputSize - read));
        }
        const std::uint8_t b1 = input[read++];
        const std::uint8_t b2 = input[read++];
        // Bytes F0 02 give 15 + 3 = 18 bytes from 2 + 1 = 3 back.
        const std::size_t length = (b1 >> 4) + 3;
        const std::size_t displacement = ((b1 & 0x0F) << 8 | b2) + 1;
        if (displacement > write) {
          return DecodeFailure(DecodeStatus::kBadReference, DecodeItem::kReference, read - 2, write,
                               displacement);
        }
        // Copying must go one byte at a time in rising order, since source and target may overlap:
        // a displacement of 1 repeats the last byte, which a block copy would not do.
        for (std::size_t i = 0; i < length; ++i) {
          output[write] = output[write - displacement];
          ++write;
        }
      } else {
        if (read >= inputSize) {
          return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kLiteral, read, write, 1);
        }
        output[write++] = input[read++];
      }
      // Tested after each whole token, so leftover flags are ignored and the count may pass the
      // declared length: 1 literal and a reference of 18 give 19 where 10 were declared.
      if (write >= declaredLength) return Done(write);
    }
  }
}

DecodeResult ReferenceHuffman(const std::uint8_t* input, std::size_t inputSize,
                              std::uint32_t declaredLength, std::uint8_t* output,
                              std::size_t outputSize, std::uint8_t symbolSize) {
  if (declaredLength == 0)
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  if (outputSize < declaredLength) {
    return DecodeFailure(DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0, declaredLength);
  }
  if (inputSize < 1) return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kTreeSize, 0, 0, 1);
  const std::size_t treeSize = input[0];
  // One size byte, one root byte and treeSize pairs of children: a size of 1 makes a table of 4
  // bytes, with the bit stream right behind it.
  const std::size_t tableSize = (treeSize + 1) * 2;
  if (inputSize < tableSize) {
    return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kTreeTable, 1, 0,
                         tableSize - inputSize);
  }
  std::size_t wordAt = tableSize;
  std::size_t count = 0;
  // This state outlives the word loop, because a code, or the two halves of a byte of 4-bit
  // symbols, may straddle two words.
  bool pending = false;
  std::uint8_t kept = 0;
  std::uint8_t node = 0;
  std::size_t pair = 1;
  bool atRoot = true;
  for (;;) {
    if (inputSize - wordAt < 4) {
      return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kBitStreamWord, wordAt, count,
                           4 - (inputSize - wordAt));
    }
    const std::uint32_t word =
        std::uint32_t{input[wordAt]} | std::uint32_t{input[wordAt + 1]} << 8 |
        std::uint32_t{input[wordAt + 2]} << 16 | std::uint32_t{input[wordAt + 3]} << 24;
    // Words are little-endian but their bits are used from the top: bytes 00 00 00 50 yield 0, 1,
    // 0, 1 first.
    for (int bit = 31; bit >= 0; --bit) {
      if (atRoot) {
        node = input[1];
        pair = 1;
        atRoot = false;
      }
      const std::uint32_t b = (word >> bit) & 1;
      if (pair > treeSize) {
        return DecodeFailure(DecodeStatus::kBadTree, DecodeItem::kTreeNode, wordAt, count, pair);
      }
      const std::uint8_t child = input[2 * pair + b];
      // The parent, not the child, tells whether the child is a symbol: 0x80 for bit 0, 0x40 for
      // bit 1.
      const bool leaf = b == 0 ? (node & 0x80) != 0 : (node & 0x40) != 0;
      if (!leaf) {
        node = child;
        // The step is at least 1, so each walk ends at a leaf or runs past treeSize, where the
        // check above stops it before the table is overrun.
        pair += (node & 0x3F) + 1;
        continue;
      }
      if (symbolSize == 8) {
        output[count++] = child;
      } else if (!pending) {
        kept = child;
        pending = true;
      } else {
        // The first symbol is the low half: 1 then 2 gives 0x21.
        output[count++] = static_cast<std::uint8_t>(kept | (child << 4));
        pending = false;
      }
      if (count >= declaredLength) return Done(count);
      atRoot = true;
    }
    wordAt += 4;
  }
}

DecodeResult ReferenceRunLength(const std::uint8_t* input, std::size_t inputSize,
                                std::uint32_t declaredLength, std::uint8_t* output,
                                std::size_t outputSize) {
  if (declaredLength == 0)
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  // The longest run is 127 + 3 = 130 bytes and may start one byte short of the end, hence 129
  // extra.
  const std::size_t room = std::size_t{declaredLength} + 129;
  if (declaredLength > kMaxDeclared || outputSize < room) {
    return DecodeFailure(DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0, room);
  }
  std::size_t read = 0;
  std::size_t write = 0;
  do {
    if (read >= inputSize)
      return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kFlagByte, read, write, 1);
    const std::uint8_t flag = input[read++];
    if (flag & 0x80) {
      if (read >= inputSize) {
        return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kRunValue, read, write, 1);
      }
      const std::uint8_t value = input[read++];
      for (std::size_t i = 0; i < std::size_t{(flag & 0x7Fu) + 3}; ++i) output[write++] = value;
    } else {
      const std::size_t length = flag + 1u;
      // The whole block must be present before any of it is copied, so a failure reports the
      // output offset where the block would begin.
      if (inputSize - read < length) {
        return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kLiteralBlock, read, write,
                             length - (inputSize - read));
      }
      for (std::size_t i = 0; i < length; ++i) output[write++] = input[read++];
    }
  } while (write < declaredLength);
  return Done(write);
}

DecodeResult ReferenceUnfilterDiff(const std::uint8_t* input, std::size_t inputSize,
                                   std::uint32_t declaredLength, std::uint8_t* output,
                                   std::size_t outputSize, std::uint8_t elementSize) {
  const std::size_t element = elementSize == 8 ? 1 : 2;
  // Drops a trailing half element: 7 declared bytes of 16-bit elements give 6, and 1 gives 0,
  // which counts as zero length.
  const std::size_t count = declaredLength / element * element;
  if (count == 0) return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  if (outputSize < count)
    return DecodeFailure(DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0, count);
  unsigned previous = 0;
  for (std::size_t at = 0; at < count; at += element) {
    // Cannot wrap below zero, as every earlier element was found whole.
    if (inputSize - at < element) {
      return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kElement, at, at,
                           element - (inputSize - at));
    }
    if (element == 1) {
      // The sum wraps at 8 bits: 05 01 FF 03 becomes 05 06 05 08.
      previous = (previous + input[at]) & 0xFF;
      output[at] = static_cast<std::uint8_t>(previous);
    } else {
      previous = (previous + (input[at] | input[at + 1] << 8)) & 0xFFFF;
      output[at] = static_cast<std::uint8_t>(previous);
      output[at + 1] = static_cast<std::uint8_t>(previous >> 8);
    }
  }
  return Done(count);
}

}  // namespace kvz::test
