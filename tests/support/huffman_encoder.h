#pragma once

// An encoder for Huffman streams (type 2), so that tests can decode what it
// writes.
//
// The stream is the header word (byte 0 = 0x20 | symbol size, then the data's
// length), the node table and the bit stream, which ends with the word that
// holds the last code's last bit (unused low bits are 0).
//
// The tree is a real Huffman tree over the symbol weights: 256 byte values in
// 8-bit mode, 16 nibble values in 4-bit mode, where each data byte gives its
// low nibble first. Data with fewer than two distinct symbols gets unused
// leaves, so that the tree has at least one inner node and S >= 1.
//
// Table layout. An inner node reaches its children only through a 6-bit
// offset: they must lie 1 to 64 pairs after the pair that holds it. A
// breadth-first layout breaks that for wide trees (the full 256-leaf tree
// needs offsets near 127), so pairs are placed one at a time: each placed
// pair makes its inner nodes wait for their own children pair, with a
// deadline 64 pairs on. The next pair placed belongs to the node that waited
// least (depth first, which retires leaves early and keeps few nodes
// waiting), unless that would leave a waiting node unable to meet its
// deadline; then the earliest deadline goes first. Should that ever fail, the
// encoder falls back to a balanced tree over the same symbols (no tree tried
// so far needed it: the full tree, every alphabet size, thousands of random
// shapes), and reports a test failure if even that cannot be laid out.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/kvz_builder.h"

namespace kvz::test {

struct HuffmanOptions {
  // Low nibble of byte 0: 8 selects 8-bit symbols, every other value 4-bit ones.
  std::uint8_t symbolSize = 8;
  // One weight per symbol of the alphabet (256 or 16), used in place of the
  // data's symbol counts to shape the tree; a symbol that occurs in the data
  // with weight 0 counts as 1. Empty: the data's own counts.
  std::vector<std::uint32_t> weights = {};
  // A balanced tree over the symbols in place of the Huffman tree.
  bool balanced = false;
  // Bits 0-5 of the root byte, which the decoder must ignore.
  std::uint8_t rootOffset = 0;
  // Unused pairs (zero bytes) behind the tree, so that S exceeds what the
  // tree needs; S stays at most 255.
  std::uint8_t sparePairs = 0;
};

struct HuffmanEncoded {
  Bytes stream;                         // header word, node table, bit stream
  std::uint8_t treeSize = 0;            // S
  std::vector<std::size_t> innerNodes;  // stream offsets of the inner nodes below the root
  unsigned largestOffset = 0;           // largest offset field among them
  unsigned longestCode = 0;             // in bits
};

HuffmanEncoded EncodeHuffman(const Bytes& data, const HuffmanOptions& options = {});

// The stream alone.
Bytes HuffmanStream(const Bytes& data, const HuffmanOptions& options = {});

}  // namespace kvz::test
