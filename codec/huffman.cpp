// Type 2: a node table of one-byte nodes, then a bit stream of 32-bit
// little-endian words whose bits are taken from bit 31 down.
//
// Codes are walked one tree step per bit, but for streams that are not short
// the steps from the root come from a table built for the stream: one
// look-up of the next few bits gives the codes that lie wholly in them, or
// the node they lead to, or the step in them that leaves the tree. The
// table is built by the same steps, so both give the same result on every
// stream. Verifying needs the symbols only while the first bytes are kept;
// past them a second table, of codes counted rather than read, takes more
// bits at a time.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "codec/codec_input.h"
#include "codec/codecs.h"
#include "codec/kept_output.h"
#include "codec/little_endian.h"
#include "codec/verify_codecs.h"

namespace kvz {
namespace {

// Byte 0 of the codec data is the tree size S; the table is (S + 1) pairs of
// bytes counting that byte, and the bit stream follows it at once.
constexpr std::size_t kTreeSizeBytes = 1;
constexpr std::size_t kRootIndex = 1;
constexpr std::size_t kPairBytes = 2;
// The largest table: tree size 255.
constexpr std::size_t kMaxTableSize = 256 * kPairBytes;
// The root's children are pair 1 whatever its offset bits hold.
constexpr std::size_t kRootChildrenPair = 1;

constexpr std::uint8_t kNodeOffsetMask = 0x3F;
// Bit 7 flags child 0 as a leaf, bit 6 child 1: the flag of child b is
// kChild0IsLeaf >> b.
constexpr std::uint8_t kChild0IsLeaf = 0x80;

constexpr std::size_t kWordBytes = 4;
constexpr unsigned kWordBits = 32;
constexpr unsigned kBufferBits = 64;

constexpr std::uint8_t kByteSymbolSize = 8;
constexpr unsigned kHighNibbleShift = 4;

// Codes up to kMaxLookupBits long take one look-up, which yields up to
// kMaxLookupSymbols whole codes. The table has 2^bits entries and costs
// some nanoseconds per entry to build, so it grows with the declared length,
// about one entry per kBytesPerEntry bytes, and short streams go without.
constexpr unsigned kMaxLookupBits = 10;
constexpr unsigned kMaxLookupSymbols = 8;
constexpr std::size_t kMaxLookupSize = std::size_t{1} << kMaxLookupBits;
constexpr std::uint32_t kLookupMinLength = 256;
constexpr unsigned kMinLookupBits = 6;
constexpr std::uint32_t kBytesPerEntry = 16;
constexpr unsigned kSymbolBits = 8;
// Pairing nibble symbols in a register.
constexpr std::size_t kPairedBytes = kMaxLookupSymbols / 2;
constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
constexpr std::uint64_t kEvenHalves = 0x0000FFFF0000FFFF;
constexpr std::uint64_t kLowHalf = 0x00000000FFFFFFFF;

// Counting codes: one look-up of kCountBits bits gives how many whole codes
// they hold and where the last ends. The table is cheap to build, but pays
// only on streams of some length.
constexpr unsigned kCountBits = 14;
constexpr std::size_t kCountSize = std::size_t{1} << kCountBits;
constexpr std::uint32_t kCountMinLength = 1 << 16;

// The whole codes in the next kCountBits bits from the root and the bits up
// to the end of the last; 0 codes when not one is whole or a step before
// its end leaves the tree.
struct CountEntry {
  std::uint8_t bits;
  std::uint8_t count;
};

// What the next look-up bits do from the root: up to kMaxLookupSymbols
// whole codes (the first in the low byte of `symbols`) and their length in
// `bits`; or, when not even one code fits, the node those bits lead to,
// or the step in them that leaves the tree.
struct LookupEntry {
  static constexpr std::uint8_t kLonger = 0;      // node in `symbols`, its children in `pair`
  static constexpr std::uint8_t kOutside = 0xFF;  // a step reads the pair `pair`, past S
  std::uint64_t symbols;
  std::uint16_t pair;
  std::uint8_t bits;
  std::uint8_t count;  // 1 to kMaxLookupSymbols codes, or kLonger, or kOutside
};

// The tree and the walk through it, one step per bit.
class Tree {
 public:
  Tree(const std::uint8_t* table, std::size_t treeSize)
      : table_(table), treeSize_(treeSize), root_(table[kRootIndex]) {}

  std::uint8_t root() const { return root_; }

  // One step from `node`, whose children are in `pair`, along `bit`. False
  // when the pair lies past S. Otherwise `leaf` tells whether the child is a
  // leaf; the child is `node`, and `pair` holds its children when it is none.
  bool Step(unsigned bit, std::uint8_t& node, std::size_t& pair, bool& leaf) const {
    // Pairs past S are not part of the table, even where input bytes follow.
    if (pair > treeSize_) return false;
    const std::uint8_t child = table_[kPairBytes * pair + bit];
    leaf = (node & (kChild0IsLeaf >> bit)) != 0;
    node = child;
    if (!leaf) pair += (child & kNodeOffsetMask) + 1u;
    return true;
  }

  // Builds the table for patterns of `lookupBits` bits.
  void Build(LookupEntry* lookup, unsigned lookupBits) const {
    Path path{};
    path.node = root_;
    path.pair = kRootChildrenPair;
    unsigned shortest = lookupBits + 1;
    ShortestCode(root_, kRootChildrenPair, 0, shortest);
    Fill(lookup, lookupBits, shortest, path);
  }

  // Builds the table of counted codes.
  void BuildCounts(CountEntry* counts) const {
    FillCounts(counts, 0, 0, CountEntry{}, root_, kRootChildrenPair);
  }

 private:
  // Where the walk stands after the `depth` bits of `prefix`: `count` whole
  // codes in `symbols`, ending after `symbolBits` bits, then the way from
  // the root to `node` (children in `pair`).
  struct Path {
    std::size_t prefix;
    unsigned depth;
    std::uint64_t symbols;
    unsigned count;
    unsigned symbolBits;
    std::uint8_t node;
    std::size_t pair;
  };

  // Every pattern that begins with the path's prefix gets `entry`.
  static void Put(LookupEntry* lookup, unsigned lookupBits, std::size_t prefix, unsigned depth,
                  const LookupEntry& entry) {
    const std::size_t span = std::size_t{1} << (lookupBits - depth);
    LookupEntry* first = lookup + (prefix << (lookupBits - depth));
    for (std::size_t i = 0; i < span; ++i) first[i] = entry;
  }

  // The entry of a path that cannot go on: its whole codes, or, when it
  // has none, what stopped it.
  static LookupEntry Stopped(const Path& path, std::uint8_t kind, std::uint8_t node,
                             std::size_t pair) {
    LookupEntry entry{};
    if (path.count > 0) {
      entry.symbols = path.symbols;
      entry.bits = static_cast<std::uint8_t>(path.symbolBits);
      entry.count = static_cast<std::uint8_t>(path.count);
    } else {
      entry.symbols = node;
      entry.pair = static_cast<std::uint16_t>(pair);
      entry.bits = static_cast<std::uint8_t>(path.depth);
      entry.count = kind;
    }
    return entry;
  }

  // Lowers `shortest` to the length of the shortest code below `node`
  // (children in `pair`, `depth` bits from the root) that is shorter.
  void ShortestCode(std::uint8_t node, std::size_t pair, unsigned depth, unsigned& shortest) const {
    if (depth + 1 >= shortest) return;
    for (unsigned bit = 0; bit < 2; ++bit) {
      std::uint8_t child = node;
      std::size_t childPair = pair;
      bool leaf = false;
      if (!Step(bit, child, childPair, leaf)) return;
      if (leaf) {
        shortest = depth + 1;
        return;
      }
      ShortestCode(child, childPair, depth + 1, shortest);
    }
  }

  // A path goes on past a code only when another code can still fit in
  // its bits, so the build walks little more than the tree unless codes are
  // short.
  void Fill(LookupEntry* lookup, unsigned lookupBits, unsigned shortest, const Path& path) const {
    for (unsigned bit = 0; bit < 2; ++bit) {
      Path next = path;
      next.prefix = path.prefix << 1 | bit;
      next.depth = path.depth + 1;
      bool leaf = false;
      if (!Step(bit, next.node, next.pair, leaf)) {
        // The step fails whichever bit comes, so the path ends before it.
        Put(lookup, lookupBits, path.prefix, path.depth,
            Stopped(path, LookupEntry::kOutside, 0, path.pair));
        return;
      }
      if (leaf) {
        next.symbols |= std::uint64_t{next.node} << (kSymbolBits * path.count);
        ++next.count;
        next.symbolBits = next.depth;
        next.node = root_;
        next.pair = kRootChildrenPair;
        if (next.count == kMaxLookupSymbols || next.depth + shortest > lookupBits) {
          Put(lookup, lookupBits, next.prefix, next.depth, Stopped(next, 0, 0, 0));
          continue;
        }
      } else if (next.depth == lookupBits) {
        Put(lookup, lookupBits, next.prefix, next.depth,
            Stopped(next, LookupEntry::kLonger, next.node, next.pair));
        continue;
      }
      Fill(lookup, lookupBits, shortest, next);
    }
  }

  // The patterns that begin with the `depth` bits of `prefix` hold the codes
  // of `whole`, then the way from the root to `node` (children in `pair`).
  void FillCounts(CountEntry* counts, std::size_t prefix, unsigned depth, CountEntry whole,
                  std::uint8_t node, std::size_t pair) const {
    if (depth == kCountBits) {
      Put(counts, kCountBits, prefix, depth, whole);
      return;
    }
    for (unsigned bit = 0; bit < 2; ++bit) {
      std::uint8_t child = node;
      std::size_t childPair = pair;
      bool leaf = false;
      if (!Step(bit, child, childPair, leaf)) {
        // Whichever bit comes, the walk ends here; the whole codes stand.
        Put(counts, kCountBits, prefix, depth, whole);
        return;
      }
      CountEntry next = whole;
      if (leaf) {
        next.bits = static_cast<std::uint8_t>(depth + 1);
        ++next.count;
        child = root_;
        childPair = kRootChildrenPair;
      }
      FillCounts(counts, prefix << 1 | bit, depth + 1, next, child, childPair);
    }
  }

  // Every pattern that begins with the `depth` bits of `prefix` gets `entry`.
  static void Put(CountEntry* counts, unsigned bits, std::size_t prefix, unsigned depth,
                  CountEntry entry) {
    const std::size_t span = std::size_t{1} << (bits - depth);
    std::fill_n(counts + (prefix << (bits - depth)), span, entry);
  }

  const std::uint8_t* table_;
  std::size_t treeSize_;
  std::uint8_t root_;
};

// The bit stream, read whole words at a time into a 64-bit buffer whose top
// bits come next. Words are taken ahead of need, but never past the input.
// A window is asked to slide before each word; the whole input never is.
template <class Input>
class BitReader {
 public:
  BitReader(Input& input, const std::uint8_t* words, const std::uint8_t* held, std::size_t size)
      : input_(input), next_(words), held_(held), wordsLeft_(size / kWordBytes) {}

  unsigned Available() const { return available_; }
  // Bits of the whole words not taken yet.
  std::size_t Left() const { return wordsLeft_ * kWordBits + available_; }

  void Refill() {
    while (available_ <= kBufferBits - kWordBits && wordsLeft_ > 0) {
      if constexpr (Input::kSlides) input_.Ahead(next_, held_);
      buffer_ |= std::uint64_t{LoadLe32(next_)} << (kBufferBits - kWordBits - available_);
      next_ += kWordBytes;
      --wordsLeft_;
      available_ += kWordBits;
    }
  }

  // The next `count` bits, 1 to kWordBits of them; at least that many are available.
  std::size_t Peek(unsigned count) const {
    return static_cast<std::size_t>(buffer_ >> (kBufferBits - count));
  }
  void Skip(unsigned count) {
    buffer_ <<= count;
    available_ -= count;
  }

  // Counts whole codes from the root with `counts`, stopping before the
  // look-up that could reach `codesLeft` (so that the last codes are read
  // as such), a look-up that cannot answer, or the last kCountBits bits;
  // the reader is left behind the last code counted.
  std::size_t CountCodes(const CountEntry* counts, std::size_t codesLeft) {
    std::size_t counted = 0;
    for (;;) {
      Refill();
      // A look-up counts no more codes than the bits it takes, so none of
      // the bits at hand can reach the end while more codes are left.
      if (available_ < kCountBits || codesLeft - counted <= available_) return counted;
      while (available_ >= kCountBits) {
        const CountEntry entry = counts[Peek(kCountBits)];
        if (entry.count == 0) return counted;
        Skip(entry.bits);
        counted += entry.count;
      }
    }
  }

  // Takes the next bit into `bit`; false when the stream has no whole word left.
  bool Take(unsigned& bit) {
    if (available_ == 0) {
      Refill();
      if (available_ == 0) return false;
    }
    bit = static_cast<unsigned>(buffer_ >> (kBufferBits - 1));
    Skip(1);
    return true;
  }

 private:
  Input& input_;
  const std::uint8_t* next_;
  const std::uint8_t* held_;  // the end of the bytes at hand
  std::size_t wordsLeft_;
  std::uint64_t buffer_ = 0;
  unsigned available_ = 0;
};

// Decoding: the bytes go to the caller's output.
class WrittenSymbols {
 public:
  static constexpr bool kCountsOnly = false;
  explicit WrittenSymbols(std::uint8_t* output) : output_(output) {}
  void Put(std::uint32_t at, std::uint8_t byte) { output_[at] = byte; }
  void PutBytes(std::uint32_t at, const void* from, std::size_t size) {
    std::memcpy(output_ + at, from, size);
  }

 private:
  std::uint8_t* output_;
};

// Verifying: the bytes below kKeptSize are kept.
class KeptSymbols : public KeptOutput {
 public:
  // Bytes past the kept ones need only be counted.
  static constexpr bool kCountsOnly = true;
  using KeptOutput::KeptOutput;
  void Put(std::uint32_t at, std::uint8_t byte) { Copy(at, &byte, 1); }
  void PutBytes(std::uint32_t at, const void* from, std::size_t size) {
    Copy(at, static_cast<const std::uint8_t*>(from), size);
  }
};

// Writes decoded symbols: one per byte, or in 4-bit mode two, the first in
// the low nibble.
template <bool kNibbles, class Output>
class SymbolWriter {
 public:
  SymbolWriter(Output output, std::uint32_t declaredLength)
      : output_(output), declaredLength_(declaredLength) {}

  std::uint32_t count() const { return count_; }
  // Symbols still to come before the declared length is written.
  std::size_t SymbolsLeft() const {
    const std::size_t bytesLeft = declaredLength_ - count_;
    if constexpr (kNibbles) return 2 * bytesLeft - (pending_ ? 1 : 0);
    return bytesLeft;
  }
  // Counts `count` symbols, fewer than SymbolsLeft(), without writing them:
  // only for bytes that are not kept.
  void Count(std::size_t count) {
    if constexpr (kNibbles) {
      const std::size_t symbols = count + (pending_ ? 1 : 0);
      count_ += static_cast<std::uint32_t>(symbols / 2);
      pending_ = symbols % 2 != 0;
    } else {
      count_ += static_cast<std::uint32_t>(count);
    }
  }

  // True once the declared length is written. Only bytes count: the first
  // symbol of a 4-bit pair leaves the count where it was, below the length.
  bool Put(std::uint8_t symbol) {
    if constexpr (kNibbles) {
      if (!pending_) {
        kept_ = symbol;  // not masked: wide leaves OR into the high nibble
        pending_ = true;
        return false;
      }
      output_.Put(count_++, static_cast<std::uint8_t>(kept_ | (symbol << kHighNibbleShift)));
      pending_ = false;
    } else {
      output_.Put(count_++, symbol);
    }
    return count_ == declaredLength_;
  }

  // Put for `count` symbols, the first in the low byte of `symbols`.
  bool PutAll(std::uint64_t symbols, unsigned count) {
    if constexpr (kNibbles) {
      if constexpr (std::endian::native == std::endian::little) {
        if (declaredLength_ - count_ > kPairedBytes) {
          if (pending_) {
            if (Put(static_cast<std::uint8_t>(symbols))) return true;
            symbols >>= kSymbolBits;
            --count;
          }
          // Far from the end, the symbols are paired in a register, each
          // first one in the low nibble, and four bytes are stored at once;
          // those past the pairs are overwritten by the ones that follow.
          const std::uint64_t first = symbols & kEvenBytes;
          const std::uint64_t second = (symbols >> kSymbolBits) & kEvenBytes;
          std::uint64_t pairs = (first | second << kHighNibbleShift) & kEvenBytes;
          pairs = (pairs | pairs >> kSymbolBits) & kEvenHalves;
          pairs = (pairs | pairs >> (2 * kSymbolBits)) & kLowHalf;
          const auto packed = static_cast<std::uint32_t>(pairs);
          output_.PutBytes(count_, &packed, kPairedBytes);
          count_ += count / 2;
          if (count % 2 != 0) {
            kept_ = static_cast<std::uint8_t>(symbols >> (kSymbolBits * (count - 1)));
            pending_ = true;
          }
          return count_ == declaredLength_;
        }
      }
    } else {
      // Far from the end, all eight bytes are stored at once; those past
      // the symbols are overwritten by the ones that follow.
      if (declaredLength_ - count_ >= kMaxLookupSymbols) {
        if constexpr (std::endian::native == std::endian::little) {
          output_.PutBytes(count_, &symbols, kMaxLookupSymbols);
        } else {
          for (unsigned i = 0; i < kMaxLookupSymbols; ++i) {
            output_.Put(count_ + i, static_cast<std::uint8_t>(symbols >> (kSymbolBits * i)));
          }
        }
        count_ += count;
        return count_ == declaredLength_;
      }
    }
    for (unsigned i = 0; i < count; ++i) {
      if (Put(static_cast<std::uint8_t>(symbols >> (kSymbolBits * i)))) return true;
    }
    return false;
  }

 private:
  Output output_;  // by value: a copy in registers, which stores cannot change
  std::uint32_t declaredLength_;
  std::uint32_t count_ = 0;
  bool pending_ = false;
  std::uint8_t kept_ = 0;
};

enum class WalkEnd : std::uint8_t { kLeaf, kNoWord, kOutside };

// Walks from `node` (children in `pair`) to the next leaf, bit by bit, and
// hands its symbol to `writer`; `done` tells whether the declared length is
// written. Ends early when the stream has no whole word left or a step
// leaves the tree (`pair` then holds the pair past S).
// Inlined, so that the reader and the writer stay in registers in the loops
// that call it.
template <class Bits, class Writer>
[[gnu::always_inline]] inline WalkEnd WalkToLeaf(const Tree& tree, Bits& bits, std::uint8_t node,
                                                 std::size_t& pair, Writer& writer, bool& done) {
  for (;;) {
    unsigned bit = 0;
    bool leaf = false;
    if (!bits.Take(bit)) return WalkEnd::kNoWord;
    if (!tree.Step(bit, node, pair, leaf)) return WalkEnd::kOutside;
    if (leaf) {
      done = writer.Put(node);
      return WalkEnd::kLeaf;
    }
  }
}

// How decoding the bit stream ended, small enough to come back in
// registers, so the loops pay nothing for the reasons: the count when the
// declared length is written; else the end, the pair past S (kOutside) and
// the bits not taken, counting the bit of the step that left the tree.
struct SymbolsEnd {
  std::uint32_t count;
  std::uint32_t bitsLeft;
  std::uint16_t pair;
  WalkEnd end;
};

template <class Writer>
SymbolsEnd Stopped(WalkEnd end, std::size_t bitsLeft, std::size_t pair, const Writer& writer) {
  return {writer.count(), static_cast<std::uint32_t>(bitsLeft), static_cast<std::uint16_t>(pair),
          end};
}

// Table bits for a declared length: about one entry per kBytesPerEntry
// bytes, within kMinLookupBits and kMaxLookupBits.
unsigned LookupBits(std::uint32_t declaredLength) {
  unsigned bits = kMinLookupBits;
  while (bits < kMaxLookupBits && (std::uint64_t{kBytesPerEntry} << bits) < declaredLength) ++bits;
  return bits;
}

// Decodes until declaredLength bytes are written. The caller has checked that
// the whole table lies inside the input and that the output holds
// declaredLength bytes; only the bit-stream words and the pair index remain
// to be bounded here.
template <bool kNibbles, class Input, class Output>
SymbolsEnd DecodeSymbols(const std::uint8_t* table, std::size_t treeSize, Input& input,
                         const std::uint8_t* bitStream, const std::uint8_t* held,
                         std::size_t bitStreamSize, std::uint32_t declaredLength, Output output) {
  // The reader and the writer are made here, so that they stay in registers.
  BitReader<Input> bits(input, bitStream, held, bitStreamSize);
  const Tree tree(table, treeSize);
  SymbolWriter<kNibbles, Output> writer(output, declaredLength);
  bool done = false;

  if (declaredLength >= kLookupMinLength) {
    const unsigned lookupBits = LookupBits(declaredLength);
    LookupEntry lookup[kMaxLookupSize];
    tree.Build(lookup, lookupBits);
    CountEntry counts[Output::kCountsOnly ? kCountSize : 1];
    const bool counting = Output::kCountsOnly && declaredLength >= kCountMinLength;
    if constexpr (Output::kCountsOnly) {
      if (counting) tree.BuildCounts(counts);
    }
    for (;;) {
      if constexpr (Output::kCountsOnly) {
        // Past the kept bytes, codes are counted until a look-up of the
        // codes read has to take over: a code too long, a step out of the
        // tree, the end of the stream or of the declared length.
        if (counting && writer.count() >= kKeptSize) {
          writer.Count(bits.CountCodes(counts, writer.SymbolsLeft()));
        }
      }
      bits.Refill();
      // Too few bits for a look-up: the rest is walked bit by bit.
      if (bits.Available() < lookupBits) break;
      const LookupEntry& entry = lookup[bits.Peek(lookupBits)];
      bits.Skip(entry.bits);
      if (entry.count == LookupEntry::kOutside) {
        // The step that leaves the tree is the one of the next bit.
        return Stopped(WalkEnd::kOutside, bits.Left(), entry.pair, writer);
      }
      if (entry.count == LookupEntry::kLonger) {
        std::size_t pair = entry.pair;
        const WalkEnd end =
            WalkToLeaf(tree, bits, static_cast<std::uint8_t>(entry.symbols), pair, writer, done);
        if (end != WalkEnd::kLeaf) return Stopped(end, bits.Left() + 1, pair, writer);
        if (done) return Stopped(WalkEnd::kLeaf, 0, 0, writer);
        continue;
      }
      if (writer.PutAll(entry.symbols, entry.count)) return Stopped(WalkEnd::kLeaf, 0, 0, writer);
    }
  }

  for (;;) {
    std::size_t pair = kRootChildrenPair;
    const WalkEnd end = WalkToLeaf(tree, bits, tree.root(), pair, writer, done);
    if (end != WalkEnd::kLeaf) return Stopped(end, bits.Left() + 1, pair, writer);
    if (done) return Stopped(WalkEnd::kLeaf, 0, 0, writer);
  }
}

// The one parse of both forms. The caller has checked the declared length
// and, for decoding, the room.
template <class Input, class Output>
DecodeResult ParseHuffman(Input& input, std::uint32_t declaredLength, Output& output,
                          std::uint8_t symbolSize) {
  const std::uint8_t* in = input.begin();
  const std::uint8_t* inEnd = input.end();
  // A window now holds the whole table and the first word, where the input has them.
  input.Ahead(in, inEnd);
  const std::size_t inputSize = input.size();
  if (inputSize < kTreeSizeBytes) {
    return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kTreeSize, 0, 0, kTreeSizeBytes);
  }
  const std::size_t treeSize = in[0];
  const std::size_t tableSize = (treeSize + 1) * kPairBytes;
  if (inputSize < tableSize) {
    return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kTreeTable, kTreeSizeBytes, 0,
                         tableSize - inputSize);
  }
  // Decoding always needs the first word, which lies behind the whole table.
  if (inputSize - tableSize < kWordBytes) {
    return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kBitStreamWord, tableSize, 0,
                         kWordBytes - (inputSize - tableSize));
  }

  // A window slides under the bit stream, so the table is kept apart.
  const std::uint8_t* table = in;
  std::uint8_t tableCopy[Input::kSlides ? kMaxTableSize : 1];
  if constexpr (Input::kSlides) {
    std::memcpy(tableCopy, in, tableSize);
    table = tableCopy;
  }
  const std::size_t bitStreamSize = inputSize - tableSize;
  const SymbolsEnd end = symbolSize == kByteSymbolSize
                             ? DecodeSymbols<false>(table, treeSize, input, in + tableSize, inEnd,
                                                    bitStreamSize, declaredLength, output)
                             : DecodeSymbols<true>(table, treeSize, input, in + tableSize, inEnd,
                                                   bitStreamSize, declaredLength, output);
  // The reasons are worked out here, on the way out, from what the loops had.
  const std::size_t cut = bitStreamSize % kWordBytes;
  const std::size_t wholeWordBytes = bitStreamSize - cut;
  switch (end.end) {
    case WalkEnd::kLeaf:
      return {.count = end.count};
    case WalkEnd::kNoWord:
      // The word that is missing begins behind the last whole one.
      return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kBitStreamWord,
                           tableSize + wholeWordBytes, end.count, kWordBytes - cut);
    case WalkEnd::kOutside:
      break;
  }
  const std::size_t stepBit = wholeWordBytes / kWordBytes * kWordBits - end.bitsLeft;
  return DecodeFailure(DecodeStatus::kBadTree, DecodeItem::kTreeNode,
                       tableSize + stepBit / kWordBits * kWordBytes, end.count, end.pair);
}

}  // namespace

DecodeResult DecodeHuffman(const std::uint8_t* input, std::size_t inputSize,
                           std::uint32_t declaredLength, std::uint8_t* output,
                           std::size_t outputSize, std::uint8_t symbolSize) {
  if (declaredLength == 0) {
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  }
  if (outputSize < declaredLength) {
    return DecodeFailure(DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0, declaredLength);
  }
  WholeInput whole(input, inputSize);
  WrittenSymbols written(output);
  return ParseHuffman(whole, declaredLength, written, symbolSize);
}

DecodeResult VerifyHuffman(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept,
                           std::uint8_t symbolSize) {
  if (declaredLength == 0) {
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  }
  KeptSymbols output(kept);
  return ParseHuffman(input, declaredLength, output, symbolSize);
}

}  // namespace kvz
