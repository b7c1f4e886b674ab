// A Huffman code over the data's symbols is the fewest bits any code tree
// gives, and the node table is two bytes per leaf whatever the tree, so the
// optimal tree is the smallest stream once it can be laid out.
//
// Laying out: an inner node reaches its children only through a 6-bit
// offset, so they must lie 1 to 64 pairs after the pair that holds it. The
// pairs are placed one at a time; every placed pair makes its inner nodes
// wait for their own children's pair, by a deadline 64 pairs on. The next
// pair goes to the node that waited least (depth first, which retires
// leaves early and keeps few nodes waiting) unless that would leave some
// waiting node unable to meet its deadline; then the earliest deadline goes
// first. Should the Huffman tree still not fit, a tree with the same code
// lengths in other shapes, then codes limited to fewer bits each time
// (package-merge), down to the shortest lengths the alphabet allows.

#include <algorithm>
#include <array>

#include "encode/cost_model.h"
#include "encode/encode.h"
#include "encode/stream_writer.h"

namespace kvz {
namespace {

using encode_detail::WorkArray;

constexpr std::size_t kMaxSymbols = 256;
constexpr std::size_t kMaxNodes = 2 * kMaxSymbols - 1;
constexpr unsigned kByteSymbols = 8;
constexpr unsigned kNibbleSymbols = 4;
constexpr std::uint8_t kNibbleMask = 0x0F;

constexpr std::size_t kRootIndex = 1;
constexpr std::size_t kPairBytes = 2;
constexpr std::size_t kRootChildrenPair = 1;
constexpr std::size_t kMaxTreeSize = 255;
constexpr std::size_t kMaxNodeOffset = 63;
constexpr std::size_t kReach = kMaxNodeOffset + 1;
constexpr std::uint8_t kChild0IsLeaf = 0x80;
constexpr std::uint8_t kChild1IsLeaf = 0x40;
// Codes are written up to this many bits at a time.
constexpr unsigned kMaxCodeBits = 64;
constexpr int kNoChild = -1;

struct Tree {
  std::array<int, kMaxNodes> child0{};
  std::array<int, kMaxNodes> child1{};
  std::array<std::uint8_t, kMaxNodes> symbol{};
  int count = 0;
  int root = kNoChild;

  bool IsLeaf(int node) const { return child0[node] == kNoChild; }
  int AddLeaf(std::size_t leafSymbol) {
    child0[count] = child1[count] = kNoChild;
    symbol[count] = static_cast<std::uint8_t>(leafSymbol);
    return count++;
  }
  int AddInner(int zero, int one) {
    child0[count] = zero;
    child1[count] = one;
    return count++;
  }
  int Child(int node, unsigned bit) const { return bit == 0 ? child0[node] : child1[node]; }
};

// The symbols with their weights, lightest first (ties: lower symbol).
struct Alphabet {
  std::array<std::size_t, kMaxSymbols> symbols{};
  std::array<std::uint64_t, kMaxSymbols> weights{};
  std::size_t size = 0;
};

// The Huffman tree by the two-queue method: leaves lightest first, inner
// nodes in the order they are made, which is also by weight.
Tree HuffmanTree(const Alphabet& alphabet) {
  Tree tree;
  std::array<std::uint64_t, kMaxNodes> weight{};
  for (std::size_t i = 0; i < alphabet.size; ++i) {
    weight[static_cast<std::size_t>(tree.AddLeaf(alphabet.symbols[i]))] = alphabet.weights[i];
  }
  int nextLeaf = 0;
  int nextInner = static_cast<int>(alphabet.size);
  const auto take = [&]() {
    const bool leafLeft = nextLeaf < static_cast<int>(alphabet.size);
    const bool innerLeft = nextInner < tree.count;
    if (leafLeft && (!innerLeft || weight[static_cast<std::size_t>(nextLeaf)] <=
                                       weight[static_cast<std::size_t>(nextInner)])) {
      return nextLeaf++;
    }
    return nextInner++;
  };
  for (std::size_t merges = 1; merges < alphabet.size; ++merges) {
    const int a = take();
    const int b = take();
    const int inner = tree.AddInner(a, b);
    weight[static_cast<std::size_t>(inner)] =
        weight[static_cast<std::size_t>(a)] + weight[static_cast<std::size_t>(b)];
  }
  tree.root = tree.count - 1;
  return tree;
}

// The depth of every leaf of `tree`, by its index in the alphabet order.
void LeafDepths(const Tree& tree, int node, unsigned depth, std::array<unsigned, kMaxNodes>& out) {
  if (tree.IsLeaf(node)) {
    out[static_cast<std::size_t>(node)] = depth;
    return;
  }
  LeafDepths(tree, tree.child0[node], depth + 1, out);
  LeafDepths(tree, tree.child1[node], depth + 1, out);
}

// A tree whose leaf i (alphabet order) lies at depth lengths[i], the
// lengths satisfying Kraft's equality. Level by level, the deepest leaves
// take the last places of a level (`leavesFirst` false) or its first.
Tree TreeFromLengths(const Alphabet& alphabet, const std::array<unsigned, kMaxNodes>& lengths,
                     bool leavesFirst) {
  // Leaves ordered by length, shortest first.
  std::array<std::size_t, kMaxSymbols> order{};
  for (std::size_t i = 0; i < alphabet.size; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(alphabet.size),
                   [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
  // Build bottom-up: at each depth, the nodes of that depth are the leaves
  // of that length and the parents made from the depth below, paired.
  Tree tree;
  std::array<int, kMaxNodes> level{};  // the nodes at the current depth
  std::size_t levelSize = 0;
  std::size_t next = alphabet.size;  // order[next - 1] is the longest leaf not yet placed
  const unsigned deepest = lengths[order[alphabet.size - 1]];
  for (unsigned depth = deepest; depth >= 1; --depth) {
    std::array<int, kMaxNodes> nodes{};
    std::size_t size = 0;
    std::array<int, kMaxSymbols> leaves{};
    std::size_t leafCount = 0;
    while (next > 0 && lengths[order[next - 1]] == depth) {
      leaves[leafCount++] = tree.AddLeaf(alphabet.symbols[order[--next]]);
    }
    std::array<int, kMaxSymbols> parents{};
    std::size_t parentCount = 0;
    for (std::size_t i = 0; i + 1 < levelSize; i += 2) {
      parents[parentCount++] = tree.AddInner(level[i], level[i + 1]);
    }
    if (leavesFirst) {
      for (std::size_t i = 0; i < leafCount; ++i) nodes[size++] = leaves[i];
      for (std::size_t i = 0; i < parentCount; ++i) nodes[size++] = parents[i];
    } else {
      for (std::size_t i = 0; i < parentCount; ++i) nodes[size++] = parents[i];
      for (std::size_t i = 0; i < leafCount; ++i) nodes[size++] = leaves[i];
    }
    level = nodes;
    levelSize = size;
  }
  tree.root = tree.AddInner(level[0], level[1]);
  return tree;
}

// Code lengths of at most `limit` bits with the fewest total bits
// (package-merge); `limit` must allow the alphabet (2^limit >= its size).
// False when work memory could not be had.
bool LimitedLengths(const Alphabet& alphabet, unsigned limit,
                    std::array<unsigned, kMaxNodes>& lengths) {
  // Level l's items, cheapest first: a leaf (its index) or a package of two
  // items of level l + 1 (-1). Only how many packages a level's chosen
  // prefix holds matters for the lengths.
  struct Item {
    std::uint64_t weight;
    int leaf;
  };
  constexpr std::size_t kMaxItems = 2 * kMaxSymbols;
  WorkArray<Item> items;
  if (!items.Allocate((std::size_t{limit} + 1) * kMaxItems)) return false;
  const auto list = [&items](unsigned level) { return items.data() + level * kMaxItems; };
  std::array<std::size_t, kMaxCodeBits + 1> sizes{};
  const std::size_t n = alphabet.size;
  for (unsigned level = limit; level >= 1; --level) {
    Item* out = list(level);
    const Item* below = level == limit ? nullptr : list(level + 1);
    const std::size_t packages = level == limit ? 0 : sizes[level + 1] / 2;
    std::size_t count = 0;
    std::size_t leaf = 0;
    std::size_t package = 0;
    while (leaf < n || package < packages) {
      const std::uint64_t packageWeight =
          package < packages ? below[2 * package].weight + below[2 * package + 1].weight : 0;
      if (leaf < n && (package == packages || alphabet.weights[leaf] <= packageWeight)) {
        out[count++] = {alphabet.weights[leaf], static_cast<int>(leaf)};
        ++leaf;
      } else {
        out[count++] = {packageWeight, -1};
        ++package;
      }
    }
    sizes[level] = count;
  }
  std::fill(lengths.begin(), lengths.end(), 0u);
  std::size_t chosen = 2 * n - 2;
  for (unsigned level = 1; level <= limit && chosen > 0; ++level) {
    std::size_t packages = 0;
    for (std::size_t i = 0; i < chosen; ++i) {
      const Item& item = list(level)[i];
      if (item.leaf >= 0) {
        ++lengths[static_cast<std::size_t>(item.leaf)];
      } else {
        ++packages;
      }
    }
    chosen = 2 * packages;
  }
  return true;
}

struct Waiting {
  std::size_t deadline;  // the last pair that can hold the node's children
  int node;
};

// Whether, with the children of waiting[chosen] placed at `pair`, every
// other waiting node and the chosen node's inner children can still take
// the following pairs in deadline order. `waiting` is in deadline order.
bool KeepsDeadlines(const Tree& tree, const Waiting* waiting, std::size_t waitingCount,
                    std::size_t chosen, std::size_t pair) {
  std::size_t next = pair + 1;
  for (std::size_t i = 0; i < waitingCount; ++i) {
    if (i == chosen) continue;
    if (waiting[i].deadline < next) return false;
    ++next;
  }
  for (unsigned bit = 0; bit < 2; ++bit) {
    if (tree.IsLeaf(tree.Child(waiting[chosen].node, bit))) continue;
    if (pair + kReach < next) return false;
    ++next;
  }
  return true;
}

// Gives every inner node the pair of its children, the root pair 1. False
// when some node's children could not be placed within its reach.
bool LayOut(const Tree& tree, std::array<std::size_t, kMaxNodes>& childrenPair) {
  std::array<Waiting, kMaxNodes> waiting{};
  std::size_t waitingCount = 0;
  waiting[waitingCount++] = {kRootChildrenPair, tree.root};
  for (std::size_t pair = kRootChildrenPair; waitingCount > 0; ++pair) {
    std::size_t chosen = 0;
    for (std::size_t i = waitingCount; i-- > 1;) {
      if (KeepsDeadlines(tree, waiting.data(), waitingCount, i, pair)) {
        chosen = i;
        break;
      }
    }
    const Waiting next = waiting[chosen];
    if (next.deadline < pair || pair > kMaxTreeSize) return false;
    std::copy(waiting.begin() + static_cast<std::ptrdiff_t>(chosen + 1),
              waiting.begin() + static_cast<std::ptrdiff_t>(waitingCount),
              waiting.begin() + static_cast<std::ptrdiff_t>(chosen));
    --waitingCount;
    childrenPair[static_cast<std::size_t>(next.node)] = pair;
    for (unsigned bit = 0; bit < 2; ++bit) {
      const int child = tree.Child(next.node, bit);
      if (!tree.IsLeaf(child)) waiting[waitingCount++] = {pair + kReach, child};
    }
  }
  return true;
}

std::uint8_t NodeFlags(const Tree& tree, int node) {
  std::uint8_t flags = 0;
  if (tree.IsLeaf(tree.child0[node])) flags |= kChild0IsLeaf;
  if (tree.IsLeaf(tree.child1[node])) flags |= kChild1IsLeaf;
  return flags;
}

struct Code {
  std::uint64_t bits = 0;  // last bit lowest
  unsigned length = 0;
};

void CollectCodes(const Tree& tree, int node, Code code, std::array<Code, kMaxSymbols>& codes) {
  if (tree.IsLeaf(node)) {
    codes[tree.symbol[node]] = code;
    return;
  }
  for (unsigned bit = 0; bit < 2; ++bit) {
    CollectCodes(tree, tree.Child(node, bit), {code.bits << 1 | bit, code.length + 1}, codes);
  }
}

unsigned Deepest(const Tree& tree, int node) {
  if (tree.IsLeaf(node)) return 0;
  return 1 + std::max(Deepest(tree, tree.child0[node]), Deepest(tree, tree.child1[node]));
}

// Packs bits from the top of each 32-bit word down, words little-endian.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void Put(const Code& code) {
    unsigned length = code.length;
    while (length > cost::kHuffmanWordBits) {
      length -= cost::kHuffmanWordBits;
      PutBits(static_cast<std::uint32_t>(code.bits >> length), cost::kHuffmanWordBits);
    }
    PutBits(static_cast<std::uint32_t>(code.bits & ((std::uint64_t{1} << length) - 1)), length);
  }
  void Finish() {
    if (filled_ > 0)
      PutWord(static_cast<std::uint32_t>(pending_ << (cost::kHuffmanWordBits - filled_)));
  }
  std::uint8_t* end() const { return out_; }

 private:
  void PutBits(std::uint32_t value, unsigned length) {
    pending_ = pending_ << length | value;
    filled_ += length;
    if (filled_ >= cost::kHuffmanWordBits) {
      filled_ -= cost::kHuffmanWordBits;
      PutWord(static_cast<std::uint32_t>(pending_ >> filled_));
      pending_ &= (std::uint64_t{1} << filled_) - 1;
    }
  }
  void PutWord(std::uint32_t word) {
    out_[0] = static_cast<std::uint8_t>(word);
    out_[1] = static_cast<std::uint8_t>(word >> 8);
    out_[2] = static_cast<std::uint8_t>(word >> 16);
    out_[3] = static_cast<std::uint8_t>(word >> 24);
    out_ += cost::kHuffmanWordBytes;
  }

  std::uint8_t* out_;
  std::uint64_t pending_ = 0;  // the low filled_ bits are waiting
  unsigned filled_ = 0;
};

enum class Choice { kFits, kNone, kOutOfMemory };

// A tree for the alphabet that can be laid out, with its layout: the
// Huffman tree when it fits, else the closest to it found.
Choice ChooseTree(const Alphabet& alphabet, Tree& tree,
                  std::array<std::size_t, kMaxNodes>& childrenPair) {
  tree = HuffmanTree(alphabet);
  unsigned deepest = Deepest(tree, tree.root);
  if (deepest <= kMaxCodeBits && LayOut(tree, childrenPair)) return Choice::kFits;
  std::array<unsigned, kMaxNodes> lengths{};
  unsigned shortest = 1;
  while ((std::size_t{1} << shortest) < alphabet.size) ++shortest;
  if (deepest <= kMaxCodeBits) {
    LeafDepths(tree, tree.root, 0, lengths);
  } else {
    deepest = kMaxCodeBits;
    if (!LimitedLengths(alphabet, deepest, lengths)) return Choice::kOutOfMemory;
  }
  for (unsigned limit = deepest; limit >= shortest; --limit) {
    if (limit < deepest && !LimitedLengths(alphabet, limit, lengths)) {
      return Choice::kOutOfMemory;
    }
    for (bool leavesFirst : {false, true}) {
      tree = TreeFromLengths(alphabet, lengths, leavesFirst);
      if (LayOut(tree, childrenPair)) return Choice::kFits;
    }
  }
  return Choice::kNone;
}

}  // namespace

EncodeResult EncodeHuffman(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                           std::size_t outputSize, unsigned symbolBits) {
  if (const EncodeResult check = encode_detail::CheckInput(inputSize); !check.ok()) return check;
  const bool bytes = symbolBits == kByteSymbols;
  const std::size_t alphabetSize = bytes ? kMaxSymbols : std::size_t{1} << kNibbleSymbols;

  std::array<std::uint64_t, kMaxSymbols> counts{};
  if (bytes) {
    for (std::size_t i = 0; i < inputSize; ++i) ++counts[input[i]];
  } else {
    for (std::size_t i = 0; i < inputSize; ++i) {
      ++counts[input[i] & kNibbleMask];
      ++counts[input[i] >> kNibbleSymbols];
    }
  }
  Alphabet alphabet;
  for (std::size_t symbol = 0; symbol < alphabetSize; ++symbol) {
    if (counts[symbol] > 0) alphabet.symbols[alphabet.size++] = symbol;
  }
  // A tree has two leaves at least; a lone symbol is paired with one that
  // never occurs.
  if (alphabet.size == 1) alphabet.symbols[alphabet.size++] = alphabet.symbols[0] == 0 ? 1 : 0;
  std::stable_sort(alphabet.symbols.begin(),
                   alphabet.symbols.begin() + static_cast<std::ptrdiff_t>(alphabet.size),
                   [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });
  for (std::size_t i = 0; i < alphabet.size; ++i) {
    alphabet.weights[i] = counts[alphabet.symbols[i]];
  }

  Tree tree;
  std::array<std::size_t, kMaxNodes> childrenPair{};
  switch (ChooseTree(alphabet, tree, childrenPair)) {
    case Choice::kFits:
      break;
    case Choice::kNone:
      // Not reached: the tests lay out every tree shape they meet, the
      // complete one of 256 leaves included.
      return {EncodeStatus::kNoTree, 0};
    case Choice::kOutOfMemory:
      return encode_detail::OutOfMemory();
  }
  std::array<Code, kMaxSymbols> codes{};
  CollectCodes(tree, tree.root, {}, codes);
  std::uint64_t codeBits = 0;
  for (std::size_t symbol = 0; symbol < alphabetSize; ++symbol) {
    codeBits += counts[symbol] * codes[symbol].length;
  }
  const std::size_t size =
      static_cast<std::size_t>(cost::StreamBytes(cost::HuffmanDataBytes(alphabet.size, codeBits)));
  if (outputSize < size) return encode_detail::NoRoom(size);

  encode_detail::WriteStreamHeader(output, kTypeHuffman, static_cast<std::uint8_t>(symbolBits),
                                   inputSize);
  std::uint8_t* table = output + kStreamHeaderSize;
  const std::size_t treeSize = alphabet.size - 1;  // one pair per inner node
  std::fill_n(table, (treeSize + 1) * kPairBytes, std::uint8_t{0});
  table[0] = static_cast<std::uint8_t>(treeSize);
  table[kRootIndex] = NodeFlags(tree, tree.root);
  for (int node = 0; node < tree.count; ++node) {
    if (tree.IsLeaf(node)) continue;
    const std::size_t pair = childrenPair[static_cast<std::size_t>(node)];
    for (unsigned bit = 0; bit < 2; ++bit) {
      const int child = tree.Child(node, bit);
      std::uint8_t& entry = table[kPairBytes * pair + bit];
      if (tree.IsLeaf(child)) {
        entry = tree.symbol[child];
      } else {
        const std::size_t offset = childrenPair[static_cast<std::size_t>(child)] - pair - 1;
        entry = static_cast<std::uint8_t>(NodeFlags(tree, child) | offset);
      }
    }
  }
  BitWriter writer(table + (treeSize + 1) * kPairBytes);
  if (bytes) {
    for (std::size_t i = 0; i < inputSize; ++i) writer.Put(codes[input[i]]);
  } else {
    for (std::size_t i = 0; i < inputSize; ++i) {
      writer.Put(codes[input[i] & kNibbleMask]);
      writer.Put(codes[input[i] >> kNibbleSymbols]);
    }
  }
  writer.Finish();
  return {EncodeStatus::kOk, static_cast<std::size_t>(writer.end() - output)};
}

}  // namespace kvz
