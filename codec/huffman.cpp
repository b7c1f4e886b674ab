// Type 2: a node table of one-byte nodes, then a bit stream of 32-bit
// little-endian words whose bits are taken from bit 31 down.

#include <cstddef>

#include "codec/codecs.h"

namespace kvz {
namespace {

// Byte 0 of the codec data is the tree size S; the table is (S + 1) pairs of
// bytes counting that byte, and the bit stream follows it at once.
constexpr std::size_t kTreeSizeBytes = 1;
constexpr std::size_t kRootIndex = 1;
constexpr std::size_t kPairBytes = 2;
// The root's children are pair 1 whatever its offset bits hold.
constexpr std::size_t kRootChildrenPair = 1;

constexpr std::uint8_t kNodeOffsetMask = 0x3F;
// Bit 7 flags child 0 as a leaf, bit 6 child 1: the flag of child b is
// kChild0IsLeaf >> b.
constexpr std::uint8_t kChild0IsLeaf = 0x80;

constexpr std::size_t kWordBytes = 4;
constexpr unsigned kWordBits = 32;
constexpr unsigned kTopBitShift = kWordBits - 1;

constexpr std::uint8_t kByteSymbolSize = 8;
constexpr unsigned kHighNibbleShift = 4;

// Every way out for a bad stream goes through here.
constexpr std::uint32_t Invalid() { return 0; }

std::uint32_t LoadLe32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Walks the tree bit by bit until declaredLength bytes are written. The
// caller has checked that the whole table lies inside the input and that the
// output holds declaredLength bytes; only the bit-stream words and the pair
// index remain to be bounded here.
template <bool kNibbles>
std::uint32_t DecodeSymbols(const std::uint8_t* table, std::size_t treeSize,
                            const std::uint8_t* bitStream, std::size_t bitStreamSize,
                            std::uint32_t declaredLength, std::uint8_t* output) {
  const std::uint8_t root = table[kRootIndex];
  std::uint8_t node = root;
  std::size_t pair = kRootChildrenPair;
  std::uint32_t count = 0;
  bool pending = false;  // 4-bit mode: the first symbol of a byte is kept
  std::uint8_t kept = 0;

  for (;;) {
    // A word is read whole, and only when its first bit is needed.
    if (bitStreamSize < kWordBytes) return Invalid();
    std::uint32_t word = LoadLe32(bitStream);
    bitStream += kWordBytes;
    bitStreamSize -= kWordBytes;

    for (unsigned used = 0; used < kWordBits; ++used, word <<= 1) {
      const unsigned bit = word >> kTopBitShift;
      // Pairs past S are not part of the table, even where input bytes follow.
      if (pair > treeSize) return Invalid();
      const std::uint8_t child = table[kPairBytes * pair + bit];
      if ((node & (kChild0IsLeaf >> bit)) == 0) {
        node = child;
        pair += (child & kNodeOffsetMask) + 1u;
        continue;
      }
      if constexpr (kNibbles) {
        if (!pending) {
          // The count did not move, so it is still below declaredLength.
          kept = child;  // not masked: wide leaves OR into the high nibble
          pending = true;
          node = root;
          pair = kRootChildrenPair;
          continue;
        }
        output[count++] = static_cast<std::uint8_t>(kept | (child << kHighNibbleShift));
        pending = false;
      } else {
        output[count++] = child;
      }
      if (count == declaredLength) return count;
      node = root;
      pair = kRootChildrenPair;
    }
  }
}

}  // namespace

std::uint32_t DecodeHuffman(const std::uint8_t* input, std::size_t inputSize,
                            std::uint32_t declaredLength, std::uint8_t* output,
                            std::size_t outputSize, std::uint8_t symbolSize) {
  if (declaredLength == 0 || outputSize < declaredLength) return Invalid();
  if (inputSize < kTreeSizeBytes) return Invalid();
  const std::size_t treeSize = input[0];
  const std::size_t tableSize = (treeSize + 1) * kPairBytes;
  // Decoding always needs the first word, which lies behind the whole table.
  if (inputSize < tableSize || inputSize - tableSize < kWordBytes) return Invalid();

  const std::uint8_t* bitStream = input + tableSize;
  const std::size_t bitStreamSize = inputSize - tableSize;
  if (symbolSize == kByteSymbolSize) {
    return DecodeSymbols<false>(input, treeSize, bitStream, bitStreamSize, declaredLength, output);
  }
  return DecodeSymbols<true>(input, treeSize, bitStream, bitStreamSize, declaredLength, output);
}

}  // namespace kvz
