/*
 * Counts the data's symbols, builds a code tree from the weights, finds a place in the node table
 * for each pair of children, and then writes header, table and codes from that one tree. Nodes
 * refer to each other by index, and the layout is a list parallel to the nodes. Codes are
 * collected after the layout has succeeded, because a failed layout replaces the tree and with it
 * the codes. Counting and writing walk the data through the same helper, so the bit stream's size
 * can be computed before it is filled. A reported failure returns an empty result.
 */
#include "tests/support/huffman_encoder.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <tuple>

#include <gtest/gtest.h>

#include "codec/decode_stream.h"

namespace kvz::test {
namespace {

constexpr std::uint8_t kByteSymbolSize = 8;
constexpr std::size_t kByteAlphabet = 256;
constexpr std::size_t kNibbleAlphabet = 16;
constexpr std::uint8_t kNibbleMask = 0x0F;
constexpr unsigned kHighNibbleShift = 4;

// The size byte and the root byte together form pair 0, so the root's children take pair 1.
constexpr std::size_t kTreeSizeIndex = 0;
constexpr std::size_t kRootIndex = 1;
constexpr std::size_t kPairBytes = 2;
constexpr std::size_t kRootChildrenPair = 1;
constexpr std::size_t kMaxTreeSize = 255;
// The offset field is the low six bits of a node byte; the two bits above it are the leaf flags.
constexpr unsigned kMaxNodeOffset = 63;
// Children lie 1 to 64 pairs after the pair that holds their parent.
constexpr std::size_t kReach = kMaxNodeOffset + 1;
// These flags sit in the parent's byte because a leaf's own byte is its bare symbol and could not
// be told from an inner node.
constexpr std::uint8_t kChild0IsLeaf = 0x80;
constexpr std::uint8_t kChild1IsLeaf = 0x40;

constexpr unsigned kWordBits = 32;
constexpr std::size_t kWordBytes = 4;

// Children are indexes into the tree's node list, which stay valid when the list grows. Inner
// nodes get both children at once, so testing the first one is enough to recognise a leaf.
struct Node {
  int child[2] = {-1, -1};
  std::uint8_t symbol = 0;
  bool IsLeaf() const { return child[0] < 0; }
};

struct Tree {
  std::vector<Node> nodes;
  int root = -1;
};

int AddLeaf(Tree& tree, std::size_t symbol) {
  Node leaf;
  leaf.symbol = static_cast<std::uint8_t>(symbol);
  tree.nodes.push_back(leaf);
  return static_cast<int>(tree.nodes.size() - 1);
}

// Child 0 is reached by code bit 0 and child 1 by code bit 1.
int AddInner(Tree& tree, int child0, int child1) {
  Node inner;
  inner.child[0] = child0;
  inner.child[1] = child1;
  tree.nodes.push_back(inner);
  return static_cast<int>(tree.nodes.size() - 1);
}

// Ties go to the older node, so the same weights always give the same tree.
Tree BuildHuffmanTree(const std::vector<std::size_t>& symbols,
                      const std::vector<std::uint64_t>& weights) {
  using Entry = std::tuple<std::uint64_t, int>;  // weight, node
  // Puts the smallest weight on top, and among equal weights the smallest node index.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  Tree tree;
  for (std::size_t symbol : symbols) queue.emplace(weights[symbol], AddLeaf(tree, symbol));
  // Joins the two lightest nodes until one is left. Weights 5, 1, 1 first join the two ones into a
  // node of weight 2, which then becomes child 0 beside the 5; the codes are 1, 00 and 01.
  while (queue.size() > 1) {
    const auto [weight0, node0] = queue.top();
    queue.pop();
    const auto [weight1, node1] = queue.top();
    queue.pop();
    queue.emplace(weight0 + weight1, AddInner(tree, node0, node1));
  }
  // Needs at least one symbol; the caller passes two or more.
  tree.root = std::get<1>(queue.top());
  return tree;
}

// Halves the range [begin, end) until one symbol is left, so the range must not be empty. Three
// symbols split into one and two and get code lengths 1, 2 and 2.
int AddBalanced(Tree& tree, const std::vector<std::size_t>& symbols, std::size_t begin,
                std::size_t end) {
  if (end - begin == 1) return AddLeaf(tree, symbols[begin]);
  const std::size_t middle = begin + (end - begin) / 2;
  const int child0 = AddBalanced(tree, symbols, begin, middle);
  const int child1 = AddBalanced(tree, symbols, middle, end);
  return AddInner(tree, child0, child1);
}

Tree BuildBalancedTree(const std::vector<std::size_t>& symbols) {
  Tree tree;
  tree.root = AddBalanced(tree, symbols, 0, symbols.size());
  return tree;
}

// An inner node whose children have no pair yet.
struct Waiting {
  std::size_t deadline;  // the last pair that can hold the node's children
  int node;
};

// Whether, with the children of waiting[chosen] placed at `pair`, every other
// waiting node, and the chosen node's inner children, can still take the
// following pairs in deadline order. `waiting` is in deadline order.
bool KeepsDeadlines(const Tree& tree, const std::vector<Waiting>& waiting, std::size_t chosen,
                    std::size_t pair) {
  // Hands out the following pairs on trial, earliest deadline first. If the chosen node takes pair
  // 10 and two others both have deadline 11, the first gets 11 and the second would need 12, so
  // the choice is refused.
  std::size_t next = pair + 1;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (i == chosen) continue;
    if (waiting[i].deadline < next) return false;
    ++next;
  }
  // The chosen node's inner children come last, since their deadline, counted from this pair, is
  // later than those of the nodes already waiting.
  for (int child : tree.nodes[waiting[chosen].node].child) {
    if (tree.nodes[child].IsLeaf()) continue;
    if (pair + kReach < next) return false;
    ++next;
  }
  return true;
}

// Gives every inner node the pair of its children, the root pair 1. False
// when some node's children could not be placed within its reach.
bool LayOut(const Tree& tree, std::vector<std::size_t>& childrenPair) {
  // Leaves keep 0, which is no children pair. Refilling the list also clears what a failed attempt
  // left behind.
  childrenPair.assign(tree.nodes.size(), 0);
  // The root's children have just one possible place, hence a deadline equal to the first pair.
  std::vector<Waiting> waiting{{kRootChildrenPair, tree.root}};
  for (std::size_t pair = kRootChildrenPair; !waiting.empty(); ++pair) {
    std::size_t chosen = 0;  // earliest deadline, unless a later node can go first
    // Tries the newest node first; entry 0 is not tested because it is the fallback.
    for (std::size_t i = waiting.size(); i-- > 1;) {
      if (KeepsDeadlines(tree, waiting, i, pair)) {
        chosen = i;
        break;
      }
    }
    const Waiting next = waiting[chosen];
    // Fails when even the chosen node's deadline has passed or the table has run out of pairs.
    if (next.deadline < pair || pair > kMaxTreeSize) return false;
    // Erasing keeps the order of the rest, and new nodes are appended with a later deadline, so
    // the list stays sorted as KeepsDeadlines requires.
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(chosen));
    childrenPair[next.node] = pair;
    for (int child : tree.nodes[next.node].child) {
      if (!tree.nodes[child].IsLeaf()) waiting.push_back({pair + kReach, child});
    }
  }
  return true;
}

// The flags describe the node's children, not the node itself.
std::uint8_t NodeFlags(const Tree& tree, const Node& node) {
  std::uint8_t flags = 0;
  if (tree.nodes[node.child[0]].IsLeaf()) flags |= kChild0IsLeaf;
  if (tree.nodes[node.child[1]].IsLeaf()) flags |= kChild1IsLeaf;
  return flags;
}

struct Code {
  std::vector<std::uint8_t> bits;  // from the root down
  std::uint32_t packed = 0;        // the same bits, last one lowest, when they fit
};

// Walks the tree depth first with one shared path, which holds the bits from the root to the
// current node. Symbols without a leaf keep an empty code.
void CollectCodes(const Tree& tree, int node, std::vector<std::uint8_t>& path,
                  std::vector<Code>& codes) {
  if (tree.nodes[node].IsLeaf()) {
    Code& code = codes[tree.nodes[node].symbol];
    code.bits = path;
    // Beyond 32 bits the first ones are shifted out, so longer codes have to be written from
    // `bits`.
    for (std::uint8_t bit : path) code.packed = code.packed << 1 | bit;
    return;
  }
  for (std::uint8_t bit = 0; bit < 2; ++bit) {
    path.push_back(bit);
    CollectCodes(tree, tree.nodes[node].child[bit], path, codes);
    path.pop_back();
  }
}

// Packs bits from the top of each 32-bit word down, words little-endian,
// into a block sized beforehand.
class BitWriter {
 public:
  // The writer does not check for the end of the block: it must hold all the words to be written
  // and must not move meanwhile.
  explicit BitWriter(std::uint8_t* out) : out_(out) {}

  // PutBits takes at most 32 bits at a time, so a longer code goes out in pieces: 40 bits as 32
  // and then 8.
  void Put(const Code& code) {
    const unsigned codeLength = static_cast<unsigned>(code.bits.size());
    if (codeLength <= kWordBits) {
      PutBits(code.packed, codeLength);
      return;
    }
    std::uint32_t value = 0;
    unsigned length = 0;
    for (std::uint8_t bit : code.bits) {
      value = value << 1 | bit;
      if (++length == kWordBits) {
        PutBits(value, length);
        value = 0;
        length = 0;
      }
    }
    if (length > 0) PutBits(value, length);
  }

  // Call it after the last code. Leftover bits move to the top of a final word: 101 becomes
  // 0xA0000000, stored as 00 00 00 A0. With nothing left over no word is added, which matches the
  // rounded-up size the block was given.
  void Finish() {
    if (filled_ > 0) PutWord(static_cast<std::uint32_t>(pending_ << (kWordBits - filled_)));
    filled_ = 0;
    pending_ = 0;
  }

 private:
  // Fewer than 32 bits are waiting on entry and at most 32 are added, so 64 bits are enough.
  // `value` must have no bits set above `length`. With 30 waiting, 5 more make 35: the upper 32 go
  // out and 3 stay.
  void PutBits(std::uint32_t value, unsigned length) {
    pending_ = pending_ << length | value;
    filled_ += length;
    if (filled_ >= kWordBits) {
      filled_ -= kWordBits;
      PutWord(static_cast<std::uint32_t>(pending_ >> filled_));
      pending_ &= (std::uint64_t{1} << filled_) - 1;
    }
  }

  void PutWord(std::uint32_t word) {
    for (unsigned shift = 0; shift < kWordBits; shift += 8) {
      *out_++ = static_cast<std::uint8_t>(word >> shift);
    }
  }

  std::uint8_t* out_;
  std::uint64_t pending_ = 0;  // the low filled_ bits are waiting
  unsigned filled_ = 0;
};

// Calls visit(symbol) for the data's symbols in stream order: each byte, or
// each byte's low nibble and then its high nibble.
template <typename Visit>
void ForEachSymbol(const Bytes& data, bool bytes, Visit visit) {
  for (std::uint8_t byte : data) {
    if (bytes) {
      visit(byte);
    } else {
      visit(static_cast<std::uint8_t>(byte & kNibbleMask));
      visit(static_cast<std::uint8_t>(byte >> kHighNibbleShift));
    }
  }
}

}  // namespace

HuffmanEncoded EncodeHuffman(const Bytes& data, const HuffmanOptions& options) {
  HuffmanEncoded encoded;
  // A symbol size above 15 would spill into the type nibble of the header's first byte.
  if (data.size() > kMaxDeclaredLength || options.symbolSize > kNibbleMask) {
    ADD_FAILURE() << "cannot encode " << data.size() << " bytes with symbol size "
                  << int{options.symbolSize};
    return encoded;
  }
  const bool bytes = options.symbolSize == kByteSymbolSize;
  const std::size_t alphabet = bytes ? kByteAlphabet : kNibbleAlphabet;

  std::vector<std::uint64_t> counts(alphabet, 0);
  ForEachSymbol(data, bytes, [&counts](std::uint8_t symbol) { ++counts[symbol]; });
  std::vector<std::uint64_t> weights = counts;
  if (!options.weights.empty()) {
    if (options.weights.size() != alphabet) {
      ADD_FAILURE() << "need " << alphabet << " weights, got " << options.weights.size();
      return encoded;
    }
    // Given weights shape the tree, while the counts still determine the size of the bit stream. A
    // symbol that occurs needs a weight above 0, or it would get no leaf and no code.
    for (std::size_t symbol = 0; symbol < alphabet; ++symbol) {
      const bool occurs = counts[symbol] > 0;
      weights[symbol] = options.weights[symbol] > 0 ? options.weights[symbol] : occurs ? 1 : 0;
    }
  }

  std::vector<std::size_t> symbols;
  for (std::size_t symbol = 0; symbol < alphabet; ++symbol) {
    if (weights[symbol] > 0) symbols.push_back(symbol);
  }
  // A tree needs two leaves; the extra ones are never used.
  for (std::size_t symbol = 0; symbols.size() < 2; ++symbol) {
    // Takes the lowest symbols that have no leaf yet: empty data gets 0 and 1, data made up of the
    // byte 5 alone gets 5 and 0.
    if (weights[symbol] == 0) symbols.push_back(symbol);
  }

  Tree tree = options.balanced ? BuildBalancedTree(symbols) : BuildHuffmanTree(symbols, weights);
  std::vector<std::size_t> childrenPair;
  if (!LayOut(tree, childrenPair)) {
    tree = BuildBalancedTree(symbols);
    if (!LayOut(tree, childrenPair)) {
      ADD_FAILURE() << "no table layout for " << symbols.size() << " symbols";
      return encoded;
    }
  }

  // A binary tree with n leaves has n - 1 inner nodes, so 256 symbols fill all 255 pairs and leave
  // no room for spare ones.
  const std::size_t pairsUsed = symbols.size() - 1;  // one per inner node
  const std::size_t treeSize = pairsUsed + options.sparePairs;
  if (treeSize > kMaxTreeSize) {
    ADD_FAILURE() << "tree size " << treeSize << " does not fit its byte";
    return encoded;
  }
  // One pair more than the tree size, for the size and root bytes; pairs the tree does not use
  // stay zero.
  Bytes table((treeSize + 1) * kPairBytes, 0);
  table[kTreeSizeIndex] = static_cast<std::uint8_t>(treeSize);
  // The mask keeps the caller's offset bits from changing the leaf flags.
  table[kRootIndex] = static_cast<std::uint8_t>(NodeFlags(tree, tree.nodes[tree.root]) |
                                                (options.rootOffset & kMaxNodeOffset));
  for (const Node& node : tree.nodes) {
    if (node.IsLeaf()) continue;
    const std::size_t pair = childrenPair[&node - tree.nodes.data()];
    for (std::size_t bit = 0; bit < 2; ++bit) {
      const Node& child = tree.nodes[node.child[bit]];
      const std::size_t index = kPairBytes * pair + bit;
      if (child.IsLeaf()) {
        table[index] = child.symbol;
        continue;
      }
      // Counted from the pair after this one: a node in pair 3 with its children in pair 5 stores
      // 1. The layout puts children behind their parent's pair, so the result does not drop below
      // 0.
      const std::size_t offset = childrenPair[node.child[bit]] - pair - 1;
      EXPECT_LE(offset, kMaxNodeOffset);
      table[index] = static_cast<std::uint8_t>(NodeFlags(tree, child) | offset);
      // The table follows the header word, so its size turns a table index into a stream offset.
      encoded.innerNodes.push_back(kStreamHeaderSize + index);
      encoded.largestOffset = std::max(encoded.largestOffset, static_cast<unsigned>(offset));
    }
  }

  std::vector<Code> codes(alphabet);
  std::vector<std::uint8_t> path;
  CollectCodes(tree, tree.root, path, codes);
  std::uint64_t streamBits = 0;
  for (std::size_t symbol = 0; symbol < alphabet; ++symbol) {
    const std::size_t length = codes[symbol].bits.size();
    encoded.longestCode = std::max(encoded.longestCode, static_cast<unsigned>(length));
    streamBits += counts[symbol] * length;
  }
  // Rounds up to whole words: 33 bits take two words, and no bits take none.
  const std::size_t streamWords =
      static_cast<std::size_t>((streamBits + kWordBits - 1) / kWordBits);

  encoded.treeSize = static_cast<std::uint8_t>(treeSize);
  encoded.stream = StreamHeaderBytes(
      static_cast<std::uint8_t>(kTypeHuffman << kHighNibbleShift | options.symbolSize),
      static_cast<std::uint32_t>(data.size()));
  encoded.stream.insert(encoded.stream.end(), table.begin(), table.end());
  const std::size_t bitStreamStart = encoded.stream.size();
  // Must come before the writer takes its pointer, since resizing may move the bytes.
  encoded.stream.resize(bitStreamStart + streamWords * kWordBytes);
  BitWriter writer(encoded.stream.data() + bitStreamStart);
  ForEachSymbol(data, bytes, [&](std::uint8_t symbol) { writer.Put(codes[symbol]); });
  writer.Finish();
  return encoded;
}

// Empty when the encoding reported a failure.
Bytes HuffmanStream(const Bytes& data, const HuffmanOptions& options) {
  return EncodeHuffman(data, options).stream;
}

}  // namespace kvz::test
