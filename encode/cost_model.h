#pragma once

// What each stream type costs, in the units its coder minimises. The coders'
// parsers and the tests that check them against exhaustive searches both
// measure a stream by these functions, so there is one definition of "the
// shortest stream".

#include <cstddef>
#include <cstdint>

#include "codec/decode_stream.h"

namespace kvz::cost {

// LZ77: each token has one flag bit in its group's flag byte; a literal
// carries one byte, a reference two, whatever its length and displacement.
inline constexpr unsigned kLz77TokensPerGroup = 8;
inline constexpr unsigned kLz77LiteralBits = 9;
inline constexpr unsigned kLz77ReferenceBits = 17;
inline constexpr std::size_t kLz77MinLength = 3;
inline constexpr std::size_t kLz77MaxLength = 18;
inline constexpr std::size_t kLz77MaxDisplacement = 4096;
// Hardware that writes 16 bits at a time cannot copy from the byte just
// written.
inline constexpr std::size_t kLz77VramSafeMinDisplacement = 2;

// Bytes of LZ77 codec data (no header word) for a parse of `literals`
// literals and `references` references: one byte per literal, two per
// reference, one flag byte per group of up to eight tokens. This equals
// ceil((9 literals + 17 references) / 8), so the fewest bits are the fewest
// bytes.
constexpr std::uint64_t Lz77DataBytes(std::uint64_t literals, std::uint64_t references) {
  const std::uint64_t tokens = literals + references;
  return literals + 2 * references + (tokens + kLz77TokensPerGroup - 1) / kLz77TokensPerGroup;
}
constexpr std::uint64_t Lz77Bits(std::uint64_t literals, std::uint64_t references) {
  return kLz77LiteralBits * literals + kLz77ReferenceBits * references;
}

// Run-length: a run of 3 to 130 copies of one byte costs its flag byte and
// the byte; a literal block of 1 to 128 bytes costs its flag byte and them.
inline constexpr std::size_t kRunMinLength = 3;
inline constexpr std::size_t kRunMaxLength = 130;
inline constexpr std::size_t kLiteralBlockMaxLength = 128;
inline constexpr std::uint64_t kRunBytes = 2;
constexpr std::uint64_t LiteralBlockBytes(std::uint64_t length) { return 1 + length; }

// Huffman: the node table is two bytes per leaf (the tree-size byte and the
// root, then one pair per inner node below them), and one leaf at least is
// paired with another, so a single symbol still takes a two-leaf table; the
// bit stream is whole 32-bit words.
inline constexpr unsigned kHuffmanWordBits = 32;
inline constexpr std::size_t kHuffmanWordBytes = 4;
inline constexpr std::size_t kHuffmanMinLeaves = 2;
constexpr std::uint64_t HuffmanDataBytes(std::uint64_t leaves, std::uint64_t codeBits) {
  const std::uint64_t tableLeaves = leaves < kHuffmanMinLeaves ? kHuffmanMinLeaves : leaves;
  return 2 * tableLeaves + (codeBits + kHuffmanWordBits - 1) / kHuffmanWordBits * kHuffmanWordBytes;
}

// Stored data and both difference filters carry every byte as it is.
constexpr std::uint64_t PlainDataBytes(std::uint64_t length) { return length; }

// A whole stream: the header word and the codec data.
constexpr std::uint64_t StreamBytes(std::uint64_t dataBytes) {
  return kStreamHeaderSize + dataBytes;
}

}  // namespace kvz::cost
