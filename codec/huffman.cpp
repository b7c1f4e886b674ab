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
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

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

// Counting codes: one look-up of up to kCountBits bits gives how many whole
// codes they hold and where the last ends. The table costs an entry about
// every kBytesPerCount bytes, down to kMinCountBits, and pays from
// kCountMinLength bytes on (measured: half the time of decoding the codes
// from 1 KB to 30 KB).
constexpr unsigned kCountBits = 14;
constexpr unsigned kMinCountBits = 9;
constexpr std::uint32_t kBytesPerCount = 4;
// The chains of a stream verified in ranges look up more bits at once: two
// codes of 8 bits in one look-up, a third less time on 8-bit noise. The
// table is four times as large (128 KiB, past the first-level cache, and
// built in a block of its own), which only streams that long pay back.
constexpr unsigned kWideCountBits = 16;
constexpr std::uint32_t kCountMinLength = 512;
// Pairs of look-ups that chains counted together take between checks, at
// most (a window holds more than their bits ahead; the checks cost a tenth
// of the time at 32), and at least, for the checks to pay.
constexpr std::size_t kMostTogetherPairs = 128;
constexpr std::size_t kLeastTogetherPairs = 4;
static_assert(kMostTogetherPairs * 2 * kWideCountBits / 8 + 2 * kWordBytes <= kWindowMargin);

// The whole codes in the next kCountBits bits from the root and the bits up
// to the end of the last; 0 codes when not one is whole or a step before
// its end leaves the tree.
struct CountEntry {
  std::uint8_t bits;
  std::uint8_t count;
};

// Where the table of counted codes for look-ups of kBits bits is built:
// beside it the tables of every narrower look-up (those of k bits from
// entry 1 << k on, the table itself last), and the length of the first
// code in every pattern.
template <unsigned kBits>
struct CountLevels {
  CountEntry levels[std::size_t{2} << kBits];
  std::uint8_t firstLengths[std::size_t{1} << kBits];
  // The table of `bits` bits, at most kBits, once built.
  const CountEntry* table(unsigned bits = kBits) const { return levels + (std::size_t{1} << bits); }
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
    // The flag shifted up to the first one's place: a test of a constant,
    // with no register held for the mask.
    leaf = ((unsigned{node} << bit) & kChild0IsLeaf) != 0;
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

  // Builds the table of counted codes for look-ups of `bits` bits (at most
  // kRoomBits) in `room` and returns it. A look-up of k bits holds its
  // first code, of l bits, then what a look-up of the k - l bits after it
  // holds: each width's table follows from the narrower ones', where a walk
  // through the tree for every pattern took many times as long.
  template <unsigned kRoomBits>
  const CountEntry* BuildCounts(CountLevels<kRoomBits>& room, unsigned bits = kRoomBits) const {
    std::fill_n(room.firstLengths, std::size_t{1} << bits, std::uint8_t{0});
    FillFirstLengths(room.firstLengths, bits, 0, 0, root_, kRootChildrenPair);
    CountEntry* const levels = room.levels;
    levels[1] = CountEntry{};  // no bits, no code
    for (unsigned k = 1; k <= bits; ++k) {
      CountEntry* const level = levels + (std::size_t{1} << k);
      // The patterns that begin with a code of l bits lie together, as many
      // as the narrower table has entries: a copy of that table with the
      // code added to each.
      for (std::size_t pattern = 0; pattern < (std::size_t{1} << k);) {
        const unsigned length = room.firstLengths[pattern << (bits - k)];
        if (length == 0 || length > k) {
          level[pattern++] = CountEntry{};
          continue;
        }
        const std::size_t span = std::size_t{1} << (k - length);
        const CountEntry* const rest = levels + span;
        // Neither byte carries: a look-up holds at most `bits` of each. Four
        // entries are added at a time, in a word.
        const auto added =
            std::bit_cast<std::uint16_t>(CountEntry{static_cast<std::uint8_t>(length), 1});
        const std::uint64_t addedFour = added * std::uint64_t{0x0001000100010001};
        std::size_t i = 0;
        for (; i + 4 <= span; i += 4) {
          std::uint64_t four;
          std::memcpy(&four, rest + i, sizeof four);
          four += addedFour;
          std::memcpy(level + pattern + i, &four, sizeof four);
        }
        for (; i < span; ++i) {
          level[pattern + i] = std::bit_cast<CountEntry>(
              static_cast<std::uint16_t>(std::bit_cast<std::uint16_t>(rest[i]) + added));
        }
        pattern += span;
      }
    }
    return room.table(bits);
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

  // Gives every pattern of `bits` bits that begins with the `depth` bits of
  // `prefix`, which lead from the root to `node` (children in `pair`), the
  // length of its first code; those in which no code ends, or a step leaves
  // the tree first, keep the 0 they hold.
  void FillFirstLengths(std::uint8_t* lengths, unsigned bits, std::size_t prefix, unsigned depth,
                        std::uint8_t node, std::size_t pair) const {
    for (unsigned bit = 0; bit < 2; ++bit) {
      std::uint8_t child = node;
      std::size_t childPair = pair;
      bool leaf = false;
      if (!Step(bit, child, childPair, leaf)) return;  // whichever bit comes
      const std::size_t next = prefix << 1 | bit;
      if (leaf) {
        const unsigned span = bits - (depth + 1);
        std::fill_n(lengths + (next << span), std::size_t{1} << span,
                    static_cast<std::uint8_t>(depth + 1));
      } else if (depth + 1 < bits) {
        FillFirstLengths(lengths, bits, next, depth + 1, child, childPair);
      }
    }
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

  // Counts whole codes from the root with `counts` (of `countBits`),
  // stopping before the look-up that could reach `codesLeft` (so that the
  // last codes are read as such), a look-up that cannot answer, or the last
  // `countBits` bits; the reader is left behind the last code counted.
  std::size_t CountCodes(const CountEntry* counts, unsigned countBits, std::size_t codesLeft) {
    std::size_t counted = 0;
    for (;;) {
      Refill();
      // A look-up counts no more codes than the bits it takes, so none of
      // the bits at hand can reach the end while more codes are left.
      if (available_ < countBits || codesLeft - counted <= available_) return counted;
      while (available_ >= countBits) {
        const CountEntry entry = counts[Peek(countBits)];
        if (entry.count == 0) return counted;
        Skip(entry.bits);
        counted += entry.count;
      }
    }
  }

  // Counts whole codes from the root with `counts` (of kWideCountBits)
  // until at most `leftAtStop` bits are left (told a word or two at a time,
  // so it may count a little past), a look-up that cannot answer, or the
  // last kWideCountBits bits; the reader is left behind the last code
  // counted.
  std::size_t CountCodesTo(const CountEntry* counts, std::size_t leftAtStop) {
    std::size_t counted = 0;
    for (;;) {
      Refill();
      if (available_ < kWideCountBits || Left() <= leftAtStop) return counted;
      while (available_ >= kWideCountBits) {
        const CountEntry entry = counts[Peek(kWideCountBits)];
        if (entry.count == 0) return counted;
        Skip(entry.bits);
        counted += entry.count;
      }
    }
  }

  // Counts whole codes from the root with `counts` (of kWideCountBits) as
  // long as a look-up's codes end with `leftAtStop` bits or more left and
  // bring the count below `codesLeft`; stops before a look-up that cannot
  // answer and in the last kWideCountBits bits. Unlike CountCodesTo, it
  // never passes the stop, so a code boundary right at the stop is reached
  // as a walk code by code would reach it.
  std::size_t CountCodesUpTo(const CountEntry* counts, std::size_t leftAtStop,
                             std::size_t codesLeft) {
    std::size_t counted = 0;
    for (;;) {
      Refill();
      if (available_ < kWideCountBits) return counted;
      while (available_ >= kWideCountBits) {
        const CountEntry entry = counts[Peek(kWideCountBits)];
        if (entry.count == 0 || Left() - entry.bits < leftAtStop ||
            counted + entry.count >= codesLeft) {
          return counted;
        }
        Skip(entry.bits);
        counted += entry.count;
      }
    }
  }

  // How many pairs of look-ups CountTogether may take, up to
  // kMostTogetherPairs: the words they read are at hand, those the buffer
  // holds among them, and more than `leftAtStop` bits stay left after them.
  // Refills first.
  std::size_t TogetherPairs(std::size_t leftAtStop) {
    Refill();
    // A load reads the word after the one it starts in.
    if (wordsLeft_ <= 2 || Left() <= leftAtStop) return 0;
    if constexpr (Input::kSlides) {
      input_.Ahead(next_, held_);
      // A window that has just slid no longer holds the buffer's words.
      if (next_ - input_.buffer() < static_cast<std::ptrdiff_t>(kBufferBits / 8)) return 0;
    }
    constexpr std::size_t kPairBits = 2 * kWideCountBits;
    return std::min({kMostTogetherPairs, (Left() - leftAtStop) / kPairBits,
                     (wordsLeft_ - 2) * kWordBits / kPairBits});
  }

  // Takes `pairs` pairs of look-ups of whole codes from the root with
  // `counts` (of kWideCountBits) on each of `readers`, as many as
  // TogetherPairs allowed each, adding their codes to `counted`. One chain
  // of look-ups waits on the last; several interleaved keep the processor
  // busy. Each reader's bits are read from its words in place, two look-ups
  // to a load. A look-up that cannot answer takes no bits, so its reader
  // stays before it.
  template <std::size_t kChains>
  static void CountTogether(BitReader* const (&readers)[kChains], const CountEntry* counts,
                            std::size_t pairs, std::size_t (&counted)[kChains]) {
    // Each reader's first word in its buffer, and the bits taken from there.
    const std::uint8_t* first[kChains];
    std::size_t taken[kChains];
    for (std::size_t k = 0; k < kChains; ++k) {
      const BitReader& reader = *readers[k];
      const unsigned held = (reader.available_ + kWordBits - 1) / kWordBits;
      first[k] = reader.next_ - held * kWordBytes;
      taken[k] = held * kWordBits - reader.available_;
    }
    static_assert(2 * kWideCountBits <= kWordBits + 1);
    const auto lookUpPair = [&](std::size_t k) {
      // The word that holds the next bit and the one after, first one on
      // top: at least kWordBits + 1 bits, enough for two look-ups.
      const std::uint64_t two = LoadLe64(first[k] + taken[k] / kWordBits * kWordBytes);
      const std::uint64_t bits = std::rotl(two, kWordBits) << (taken[k] % kWordBits);
      const CountEntry one = counts[bits >> (kBufferBits - kWideCountBits)];
      const CountEntry other = counts[(bits << one.bits) >> (kBufferBits - kWideCountBits)];
      taken[k] += one.bits + other.bits;
      counted[k] += one.count + other.count;
    };
    for (std::size_t pair = 0; pair < pairs; ++pair) {
      // Each chain's look-ups written out, its state in registers: a loop
      // over the chains kept it in memory, where every pair waited for a
      // store to be read back (a fifth slower).
      [&]<std::size_t... kChain>(std::index_sequence<kChain...>) { (lookUpPair(kChain), ...); }
      (std::make_index_sequence<kChains>{});
    }
    for (std::size_t k = 0; k < kChains; ++k) {
      // The reader goes on from the word that holds the next bit.
      BitReader& reader = *readers[k];
      const std::uint8_t* word = first[k] + taken[k] / kWordBits * kWordBytes;
      const auto used = static_cast<unsigned>(taken[k] % kWordBits);
      reader.wordsLeft_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(reader.wordsLeft_) +
                                                   (reader.next_ - (word + kWordBytes)) /
                                                       static_cast<std::ptrdiff_t>(kWordBytes));
      reader.next_ = word + kWordBytes;
      reader.buffer_ = std::uint64_t{LoadLe32(word)} << (kBufferBits - kWordBits + used);
      reader.available_ = kWordBits - used;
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

// Where a parse stands at a code boundary: `bit` bits into the bit stream,
// with `symbols` decoded before it; in 4-bit mode an odd count has the
// first symbol of its pair in `pendingSymbol`.
struct ChainState {
  std::uint64_t bit = 0;
  std::uint64_t symbols = 0;
  std::uint8_t pendingSymbol = 0;
};

// Writes decoded symbols: one per byte, or in 4-bit mode two, the first in
// the low nibble.
template <bool kNibbles, class Output>
class SymbolWriter {
 public:
  SymbolWriter(Output output, std::uint32_t declaredLength, const ChainState& from)
      : output_(output),
        declaredLength_(declaredLength),
        count_(static_cast<std::uint32_t>(kNibbles ? from.symbols / 2 : from.symbols)),
        pending_(kNibbles && from.symbols % 2 != 0),
        kept_(from.pendingSymbol) {}

  std::uint32_t count() const { return count_; }
  std::uint64_t Symbols() const {
    if constexpr (kNibbles) return 2 * std::uint64_t{count_} + (pending_ ? 1 : 0);
    return count_;
  }
  std::uint8_t PendingSymbol() const { return kept_; }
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
  std::uint32_t count_;
  bool pending_;
  std::uint8_t kept_;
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

// How decoding the bit stream ended, built on the way out only, so the
// loops pay nothing for the reasons: the count when the declared length is
// written; else the end, the pair past S (kOutside) and the bits not taken,
// counting the bit of the step that left the tree. For kNoWord, where the
// unfinished code began (in bits not taken) and the symbols before it, so
// that a parse given only part of the bit stream can go on from there.
struct SymbolsEnd {
  std::uint32_t count;
  std::uint32_t bitsLeft;
  std::uint16_t pair;
  WalkEnd end;
  std::uint8_t pendingSymbol;
  std::uint64_t symbols;
  std::uint64_t boundaryLeft;
};

// `kResumes`: whether the parse may go on from the end, for which it gives
// the symbols counted and the one pending; else a loop need keep no symbol
// count beside the byte count for the way out.
template <bool kResumes, class Writer>
SymbolsEnd Stopped(WalkEnd end, std::size_t bitsLeft, std::size_t pair, const Writer& writer,
                   std::size_t boundaryLeft = 0) {
  return {writer.count(),
          static_cast<std::uint32_t>(bitsLeft),
          static_cast<std::uint16_t>(pair),
          end,
          kResumes ? writer.PendingSymbol() : std::uint8_t{0},
          kResumes ? writer.Symbols() : 0,
          boundaryLeft};
}

// Table bits for a declared length: about one entry per kBytesPerEntry
// bytes, within kMinLookupBits and kMaxLookupBits.
unsigned LookupBits(std::uint32_t declaredLength) {
  unsigned bits = kMinLookupBits;
  while (bits < kMaxLookupBits && (std::uint64_t{kBytesPerEntry} << bits) < declaredLength) ++bits;
  return bits;
}

// Count-table bits for a declared length: about one entry per
// kBytesPerCount bytes, within kMinCountBits and kCountBits.
unsigned CountBits(std::uint32_t declaredLength) {
  unsigned bits = kMinCountBits;
  while (bits < kCountBits && (std::uint64_t{kBytesPerCount} << bits) < declaredLength) ++bits;
  return bits;
}

// The look-up tables of one stream, built once by the parse that owns them.
struct Lookups {
  const LookupEntry* lookup = nullptr;  // null: every code is walked bit by bit
  unsigned lookupBits = 0;
  const CountEntry* counts = nullptr;  // null: codes past the kept bytes are read, not counted
  unsigned countBits = 0;
};

// The tables a parse of `declaredLength` bytes uses, built into the storage
// given; `counts` null for decoding. Inlined, so that the loops know the
// look-up width's bounds and test it against the bits at hand no more.
[[gnu::always_inline]] inline Lookups BuildLookups(const Tree& tree, std::uint32_t declaredLength,
                                                   LookupEntry* lookup,
                                                   CountLevels<kCountBits>* counts) {
  Lookups tables;
  if (counts != nullptr && declaredLength >= kCountMinLength) {
    // A verification walks the codes of the kept bytes and those the count
    // table cannot answer, and counts the rest: a look-up table would cost
    // more to build than it saves.
    tables.countBits = CountBits(declaredLength);
    tables.counts = tree.BuildCounts(*counts, tables.countBits);
    return tables;
  }
  if (declaredLength < kLookupMinLength) return tables;
  tables.lookupBits = LookupBits(declaredLength);
  tree.Build(lookup, tables.lookupBits);
  tables.lookup = lookup;
  return tables;
}

// Whether DecodeSymbols builds its look-up table itself, rather than use
// the tables it is given.
template <bool kNibbles, class Output>
constexpr bool BuildsOwnTable() {
  return !kNibbles && !Output::kCountsOnly;
}

// Decodes from `from` until declaredLength bytes are written, with `tables`
// unless it builds its own. `words` is the
// word that holds bit `from.bit`, and `wordBytes` the bytes of whole words
// from there that the parse may read (at least one word when `from.bit` is
// not 0). The caller has checked that the whole table lies inside the input
// and that the output holds declaredLength bytes; only the bit-stream words
// and the pair index remain to be bounded here.
// Kept out of the parse that calls it: inlined there, its loop runs short of
// registers, and short streams decode a fifth slower.
template <bool kNibbles, class Input, class Output>
[[gnu::noinline]] SymbolsEnd DecodeSymbols(const Tree& sharedTree, const Lookups& tables,
                                           Input& input, const std::uint8_t* words,
                                           const std::uint8_t* held, std::size_t wordBytes,
                                           const ChainState& from, std::uint32_t declaredLength,
                                           Output output) {
  // The tree, the reader and the writer are made here, so that they stay in
  // registers: stores of output bytes could change what lies behind a reference.
  const Tree tree = sharedTree;
  BitReader<Input> bits(input, words, held, wordBytes);
  SymbolWriter<kNibbles, Output> writer(output, declaredLength, from);
  bool done = false;
  if (const auto skip = static_cast<unsigned>(from.bit % kWordBits); skip != 0) {
    bits.Refill();
    bits.Skip(skip);
  }

  // Only a window's parse goes on from where it stopped, with the symbols
  // counted before; 4-bit decoding counts them all the same, as its loop,
  // whose registers fall out otherwise, measured a tenth slower without.
  constexpr bool kResumes = Input::kSlides || kNibbles;

  // 8-bit decoding's table lies in this frame: named as the frame's own, it
  // is addressed from the stack pointer, which leaves the look-up loop a
  // register that it otherwise runs short of (it reloaded the table's
  // address and spilled the count at every look-up). The 4-bit loop
  // measured no faster with a table of its own.
  constexpr bool kOwnTable = BuildsOwnTable<kNibbles, Output>();
  LookupEntry ownLookup[kOwnTable ? kMaxLookupSize : 1];
  Lookups own;
  if constexpr (kOwnTable) own = BuildLookups(tree, declaredLength, ownLookup, nullptr);
  const Lookups& used = kOwnTable ? own : tables;
  if (used.lookup != nullptr) {
    const unsigned lookupBits = used.lookupBits;
    const LookupEntry* const lookup = used.lookup;
    for (;;) {
      bits.Refill();
      // Too few bits for a look-up: the rest is walked bit by bit.
      if (bits.Available() < lookupBits) break;
      const std::size_t index = bits.Peek(lookupBits);
      const LookupEntry& entry = kOwnTable ? ownLookup[index] : lookup[index];
      bits.Skip(entry.bits);
      if (entry.count == LookupEntry::kOutside) {
        // The step that leaves the tree is the one of the next bit.
        return Stopped<kResumes>(WalkEnd::kOutside, bits.Left(), entry.pair, writer);
      }
      if (entry.count == LookupEntry::kLonger) {
        // The code began before the look-up's bits. Only a window is ever
        // given part of the bit stream; decoding keeps the registers.
        const std::size_t boundaryLeft = Input::kSlides ? bits.Left() + entry.bits : 0;
        std::size_t pair = entry.pair;
        const WalkEnd end =
            WalkToLeaf(tree, bits, static_cast<std::uint8_t>(entry.symbols), pair, writer, done);
        if (end != WalkEnd::kLeaf) {
          return Stopped<kResumes>(end, bits.Left() + 1, pair, writer, boundaryLeft);
        }
        if (done) return Stopped<kResumes>(WalkEnd::kLeaf, 0, 0, writer);
        continue;
      }
      if (writer.PutAll(entry.symbols, entry.count)) {
        return Stopped<kResumes>(WalkEnd::kLeaf, 0, 0, writer);
      }
    }
  }

  for (;;) {
    if constexpr (Output::kCountsOnly) {
      // Past the kept bytes, codes are counted until a walk of the codes
      // read has to take over: a code too long, a step out of the tree,
      // the end of the stream or of the declared length.
      if (used.counts != nullptr && writer.count() >= kKeptSize) {
        writer.Count(bits.CountCodes(used.counts, used.countBits, writer.SymbolsLeft()));
      }
    }
    const std::size_t boundaryLeft = Input::kSlides ? bits.Left() : 0;
    std::size_t pair = kRootChildrenPair;
    const WalkEnd end = WalkToLeaf(tree, bits, tree.root(), pair, writer, done);
    if (end != WalkEnd::kLeaf) {
      return Stopped<kResumes>(end, bits.Left() + 1, pair, writer, boundaryLeft);
    }
    if (done) return Stopped<kResumes>(WalkEnd::kLeaf, 0, 0, writer);
  }
}

// The result of a parse, worked out on the way out from what the loops had.
// `bitsAfter`: the bits of whole words behind those the parse was given.
DecodeResult HuffmanResult(const SymbolsEnd& end, std::size_t tableSize, std::size_t bitStreamSize,
                           std::uint64_t bitsAfter) {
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
  const std::uint64_t stepBit = wholeWordBytes / kWordBytes * kWordBits - end.bitsLeft - bitsAfter;
  return DecodeFailure(DecodeStatus::kBadTree, DecodeItem::kTreeNode,
                       tableSize + stepBit / kWordBits * kWordBytes, end.count, end.pair);
}

// Verifying in ranges. Each range after the first counts the codes of its
// words on a borrowed thread, from a guessed boundary at its first word (a
// chain), and marks where its codes end in its first bits. Codes
// resynchronise, so the exact parse, carried past the end of one range,
// soon lands on one of those boundaries of the next; from there on the two
// chains are one, and the range's count is the exact one. Where the parse
// meets none, or the chain stopped, the parse goes on by itself from the
// last state it knows: the result is always the sequential one.

// A code boundary of a chain: its bit in the bit stream and the symbols the
// chain counted before it.
struct Boundary {
  std::uint64_t bit;
  std::uint64_t symbols;
};

// The bits at a range's start in which its chain records a boundary about
// every kNearSpacing bits, for the exact parse to meet it: codes of nearly
// equal lengths may take tens of thousands of bits to come together.
constexpr std::uint64_t kNearBits = std::uint64_t{1} << 18;
constexpr std::uint64_t kNearSpacing = 1024;
// Boundaries further on, and how far apart they lie at least, so that the
// exact parse takes over near where the declared length ends or the chain
// stopped.
constexpr std::size_t kCheckpoints = 256 + kNearBits / kNearSpacing;
constexpr std::uint64_t kMinCheckpointBits = std::uint64_t{1} << 16;
// A chain reads this far past its range for the codes that cross its end,
// and an exact parse given part of the bit stream this many words past
// where it may stop: more than a code (at most 255 bits, a step per pair)
// and a look-up take.
constexpr std::size_t kRangePadBytes = 128;
constexpr std::size_t kPastStopWords = 10;
constexpr std::size_t kMaxRanges = 64;
// Ranges per thread, so that a thread the system starts late leaves its
// share to the others.
constexpr std::size_t kRangesPerThread = 3;
// The exact parse's first range is this share of the others.
constexpr std::size_t kHeadShare = 4;
// Pieces a borrowed thread reads its ranges in: a small window faults in
// few pages.
constexpr std::size_t kRangePieceSize = std::size_t{64} << 10;
// Pieces of the short reads that look for a chain's boundaries.
constexpr std::size_t kMeetPieceSize = 4096;

// Symbols counted, never written: the chains of the ranges.
struct CodeCounter {
  static bool Put(std::uint8_t) { return false; }
};

// Walks one code from the root; false when the stream has no whole word
// left or a step leaves the tree.
template <class Bits>
bool WalkOneCode(const Tree& tree, Bits& bits) {
  CodeCounter counter;
  bool done = false;
  std::size_t pair = kRootChildrenPair;
  return WalkToLeaf(tree, bits, tree.root(), pair, counter, done) == WalkEnd::kLeaf;
}

// Bytes [offset, end) of the stream, read in order at their offsets.
class RangePieces final : public StreamReader {
 public:
  RangePieces(RangeReader& reader, std::size_t offset, std::size_t end)
      : reader_(reader), offset_(offset), end_(end) {}

  std::size_t Read(std::uint8_t* to, std::size_t size) override {
    if (failed_ || offset_ >= end_) return 0;
    if (size > end_ - offset_) size = end_ - offset_;
    const std::size_t got = reader_.ReadAt(to, size, offset_);
    if (got == 0) {
      failed_ = true;  // the reader's owner knows why
      return 0;
    }
    offset_ += got;
    return got;
  }

  // Reads on to the end, into `buffer` of `size` bytes.
  void ReadRest(std::uint8_t* buffer, std::size_t size) {
    while (Read(buffer, size) != 0) {
    }
  }

 private:
  RangeReader& reader_;
  std::size_t offset_;
  std::size_t end_;
  bool failed_ = false;
};

// One range after the first, and what its chain found.
struct RangeChain {
  std::size_t firstWord = 0;  // the range's words: [firstWord, endWord)
  std::size_t endWord = 0;
  std::size_t readEnd = 0;  // the stream offset it reads to
  Boundary checkpoints[kCheckpoints];
  std::size_t checkpointCount = 0;
  bool reachedEnd = false;  // the last checkpoint is the chain's first boundary past endWord
};

// A borrowed thread's own copy of the stream's tree (shared, it would sit
// in lines that the exact parse's thread writes beside it), at the start of
// its scratch; its windows follow. The count table is shared: it lies in a
// block of its own, which nobody writes once it is built.
struct RangeTables {
  std::uint8_t table[kMaxTableSize];
};
constexpr std::size_t kRangeTablesSize = (sizeof(RangeTables) + 63) / 64 * 64;

// Ranges a borrowed thread counts at once, each with a window of its own.
constexpr std::size_t kChainsTogether = 3;

// What ranges are counted with: the tree, its count table and a window for
// each range counted at once.
struct RangeTools {
  const Tree& tree;
  const CountEntry* counts;
  std::uint8_t* windows[kChainsTogether];
  std::size_t windowCount;
};

// What the ranges share, read only while they run.
struct RangedStream {
  const std::uint8_t* table;
  std::size_t treeSize;
  const CountEntry* counts;
  RangeReader& reader;
  std::size_t bitStreamAt;  // the stream offset of the bit stream
  std::size_t totalWords;
  std::size_t pieceSize;
  std::uint64_t checkpointBits;
};

// The chain of one range, from its first word, recording boundaries as it
// goes; then the rest of the range's bytes, so that every byte of the
// stream is read by some range.
class RangeCounter {
 public:
  RangeCounter(const RangedStream& stream, RangeChain& range, const RangeTools& tools,
               std::uint8_t* window)
      : stream_(stream),
        range_(range),
        tools_(tools),
        window_(window),
        start_(stream.bitStreamAt + range.firstWord * kWordBytes),
        wordsEnd_(stream.bitStreamAt + stream.totalWords * kWordBytes),
        windowEnd_(std::max(
            range.readEnd,
            std::min(wordsEnd_, stream.bitStreamAt + range.endWord * kWordBytes + kRangePadBytes))),
        pieces_(stream.reader, start_, windowEnd_),
        input_(Started(pieces_, windowEnd_ - start_, window, stream.pieceSize)),
        bits_(input_, input_.begin(), input_.end(), std::min(windowEnd_, wordsEnd_) - start_),
        firstBit_(std::uint64_t{range.firstWord} * kWordBits),
        endBit_(std::uint64_t{range.endWord} * kWordBits),
        endOfBits_(firstBit_ + (std::min(windowEnd_, wordsEnd_) - start_) * 8),
        going_(firstBit_ < endBit_) {
    range.checkpoints[0] = {firstBit_, 0};
    range.checkpointCount = 1;
    nextCheckpoint_ = At() + Spacing();
  }
  RangeCounter(const RangeCounter&) = delete;
  RangeCounter& operator=(const RangeCounter&) = delete;

  BitReader<InputWindow>& bits() { return bits_; }
  void Add(std::size_t counted) { symbols_ += counted; }

  // How many pairs of the next look-ups may be counted together with other
  // chains', reaching neither the next boundary to record nor a stop; 0
  // when too few to pay.
  std::size_t Ready() {
    if (!going_ || range_.checkpointCount >= kCheckpoints) return 0;
    const std::size_t pairs = bits_.TogetherPairs(LeftAtStop());
    if (pairs < kLeastTogetherPairs || tools_.counts[bits_.Peek(kWideCountBits)].count == 0) {
      return 0;
    }
    return pairs;
  }

  // Counts on to the next boundary to record, or walks a code the table
  // cannot answer; false once the chain is done.
  bool Step() {
    if (!going_ || range_.checkpointCount >= kCheckpoints) return Done();
    const std::uint64_t target = Target();
    symbols_ += bits_.CountCodesTo(tools_.counts, LeftAtStop());
    if (At() < target) {
      // A code the table cannot answer, or the last bits.
      if (!WalkOneCode(tools_.tree, bits_)) return Done();
      ++symbols_;
      return true;
    }
    range_.checkpoints[range_.checkpointCount++] = {At(), symbols_};
    if (At() >= endBit_) {
      range_.reachedEnd = true;
      return Done();
    }
    nextCheckpoint_ = At() + Spacing();
    return true;
  }

 private:
  static InputWindow Started(RangePieces& pieces, std::size_t size, std::uint8_t* window,
                             std::size_t pieceSize) {
    InputWindow input(pieces, size, window, pieceSize);
    input.Start();
    input.SetOrigin(input.begin());
    return input;
  }

  std::uint64_t At() const { return endOfBits_ - bits_.Left(); }
  // Boundaries close together near the start, where the exact parse meets
  // the chain, and further apart after.
  std::uint64_t Spacing() const {
    return At() < firstBit_ + kNearBits ? kNearSpacing : stream_.checkpointBits;
  }
  std::uint64_t Target() const { return std::min(nextCheckpoint_, endBit_); }
  std::size_t LeftAtStop() const {
    const std::uint64_t target = Target();
    return target >= endOfBits_ ? 0 : static_cast<std::size_t>(endOfBits_ - target);
  }
  bool Done() {
    going_ = false;
    pieces_.ReadRest(window_, stream_.pieceSize);
    return false;
  }

  const RangedStream& stream_;
  RangeChain& range_;
  const RangeTools& tools_;
  std::uint8_t* window_;
  std::size_t start_;
  std::size_t wordsEnd_;
  std::size_t windowEnd_;
  RangePieces pieces_;
  InputWindow input_;
  BitReader<InputWindow> bits_;
  std::uint64_t firstBit_;
  std::uint64_t endBit_;
  std::uint64_t endOfBits_;
  std::uint64_t symbols_ = 0;
  std::uint64_t nextCheckpoint_ = 0;
  bool going_;
};

// Counts the chains of `going` together for `pairs` pairs of look-ups.
template <std::size_t kChains>
void CountTogether(RangeCounter* const* going, const CountEntry* counts, std::size_t pairs) {
  BitReader<InputWindow>* readers[kChains];
  std::size_t counted[kChains] = {};
  for (std::size_t k = 0; k < kChains; ++k) readers[k] = &going[k]->bits();
  BitReader<InputWindow>::CountTogether(readers, counts, pairs, counted);
  for (std::size_t k = 0; k < kChains; ++k) going[k]->Add(counted[k]);
}

// Counts `count` consecutive ranges from `ranges`, no more than `tools` has
// windows, at once.
void CountRanges(const RangedStream& stream, RangeChain* ranges, std::size_t count,
                 const RangeTools& tools) {
  std::optional<RangeCounter> counters[kChainsTogether];
  RangeCounter* going[kChainsTogether];
  std::size_t goingCount = 0;
  for (std::size_t i = 0; i < count; ++i) {
    going[goingCount++] = &counters[i].emplace(stream, ranges[i], tools, tools.windows[i]);
  }
  for (;;) {
    // Each chain on to where it may be counted with the others, or to its end.
    std::size_t kept = 0;
    std::size_t pairs = kMostTogetherPairs;
    for (std::size_t i = 0; i < goingCount; ++i) {
      RangeCounter& counter = *going[i];
      std::size_t ready = 0;
      bool on = true;
      while (on && (ready = counter.Ready()) == 0) on = counter.Step();
      if (!on) continue;
      going[kept++] = &counter;
      pairs = std::min(pairs, ready);
    }
    goingCount = kept;
    static_assert(kChainsTogether == 3);
    switch (goingCount) {
      case 0:
        return;
      case 1:
        CountTogether<1>(going, tools.counts, pairs);
        break;
      case 2:
        CountTogether<2>(going, tools.counts, pairs);
        break;
      default:
        CountTogether<3>(going, tools.counts, pairs);
        break;
    }
  }
}

// The ranges: the exact parse takes them from the first on, as it comes to
// them, and the borrowed threads from the last back, so that a thread
// never counts a range the parse is about to reach itself, and the parse
// waits only on ranges begun before it got there.
class RangeJobs final : public SpareProcessors::Task {
 public:
  RangeJobs(const RangedStream& stream, RangeChain* ranges, std::size_t count)
      : stream_(stream), ranges_(ranges), back_(count) {}

  // The stream's count table is built: borrowed threads wait for it.
  void CountsBuilt() {
    countsBuilt_.store(true, std::memory_order_release);
    countsBuilt_.notify_all();
  }

  // The scratch a borrowed thread needs: its tables, then its windows.
  std::size_t ScratchSize() const {
    return kRangeTablesSize + kChainsTogether * InputWindow::Capacity(stream_.pieceSize);
  }

  // On a borrowed thread: ranges until none is left.
  void Run(std::span<std::uint8_t> scratch) noexcept override {
    auto* tables = ::new (scratch.data()) RangeTables;
    std::memcpy(tables->table, stream_.table, (stream_.treeSize + 1) * kPairBytes);
    const Tree tree(tables->table, stream_.treeSize);
    // The first thread lent reads ahead: the exact parse's thread has its
    // own work, and on a cold cache the ranges would wait for the disk.
    if (!readAhead_.exchange(true)) {
      stream_.reader.ReadAhead(stream_.bitStreamAt, stream_.totalWords * kWordBytes);
    }
    countsBuilt_.wait(false, std::memory_order_acquire);
    RangeTools tools{tree, stream_.counts, {}, kChainsTogether};
    for (std::size_t i = 0; i < kChainsTogether; ++i) {
      tools.windows[i] =
          scratch.data() + kRangeTablesSize + i * InputWindow::Capacity(stream_.pieceSize);
    }
    for (;;) {
      std::size_t index = 0;
      std::size_t taken = 0;
      {
        const std::lock_guard lock(mutex_);
        taken = std::min(kChainsTogether, back_ - front_);
        back_ -= taken;
        index = back_;
      }
      if (taken == 0) return;
      Count(index, taken, tools);
    }
  }

  // Returns once range `index` is counted, counting it, and any before it
  // that no thread has begun, on the calling thread with `tools`, as many at
  // once as it has windows.
  void Await(std::size_t index, const RangeTools& tools) {
    std::unique_lock lock(mutex_);
    while (front_ <= index && front_ < back_) {
      const std::size_t claimed = front_;
      const std::size_t taken = std::min(tools.windowCount, back_ - front_);
      front_ += taken;
      lock.unlock();
      Count(claimed, taken, tools);
      lock.lock();
    }
    while (!done_[index]) counted_.wait(lock);
  }

 private:
  // Counts the `count` ranges from `index` on at once.
  void Count(std::size_t index, std::size_t count, const RangeTools& tools) {
    CountRanges(stream_, ranges_ + index, count, tools);
    {
      const std::lock_guard lock(mutex_);
      std::fill_n(done_.begin() + static_cast<std::ptrdiff_t>(index), count, true);
    }
    counted_.notify_all();
  }

  const RangedStream& stream_;
  RangeChain* ranges_;
  std::mutex mutex_;
  std::size_t front_ = 0;  // ranges before it are the exact parse's
  std::size_t back_;       // ranges from it on are the borrowed threads'
  std::condition_variable counted_;
  std::array<bool, kMaxRanges> done_{};
  std::atomic<bool> countsBuilt_{false};
  std::atomic<bool> readAhead_{false};
};

// Waits, on the way out, until the threads lent a task are done with it.
class Lent {
 public:
  Lent(SpareProcessors* spare, SpareProcessors::Task& task) : spare_(spare), task_(task) {}
  ~Lent() {
    if (spare_ != nullptr) spare_->Finish(task_);
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  SpareProcessors* spare_;
  SpareProcessors::Task& task_;
};

// Whether a bit stream of `bitStreamSize` bytes may be verified in ranges:
// ranges that tests ask for, or a stream long enough, with threads free to
// split it on. Only such a stream pays for the count table: building it
// costs more than verifying a short stream, and one processor spares none.
bool MaySplit(const RangeSplit& split, std::size_t bitStreamSize) {
  if (split.ranges == nullptr) return false;
  if (split.rangeSize != 0) return true;
  return bitStreamSize >= kSplitMinBitStream && split.spare != nullptr && split.spare->Idle() != 0;
}

// Verifies the bit stream (`bitStreamSize` bytes, `words` its first in the
// window) in ranges as `split` allows (MaySplit), into `result`; false, with
// nothing read, when it is too short for two ranges, no thread is free or
// the memory for its ranges cannot be had.
template <bool kNibbles>
bool VerifyInRanges(const std::uint8_t* table, std::size_t treeSize, const Tree& tree,
                    const Lookups& tables, InputWindow& input, const std::uint8_t* words,
                    const std::uint8_t* held, std::size_t tableSize, std::size_t bitStreamSize,
                    std::uint32_t declaredLength, KeptSymbols output, RangeSplit& split,
                    DecodeResult& result) {
  const std::size_t totalWords = bitStreamSize / kWordBytes;
  std::size_t rangeWords = 0;
  std::size_t headWords = 0;  // the first range's, the exact parse's own
  std::size_t count = 0;
  unsigned wanted = 0;
  if (split.rangeSize != 0) {
    rangeWords = std::max<std::size_t>(
        {1, split.rangeSize / kWordBytes, (totalWords + kMaxRanges - 1) / kMaxRanges});
    count = (totalWords + rangeWords - 1) / rangeWords;
    if (count < 2) return false;
    wanted = static_cast<unsigned>(count - 1);
    headWords = rangeWords;
  } else {
    const std::size_t most = std::min(kMaxRanges, bitStreamSize / kMinRangeSize);
    if (most < 2) return false;
    // This thread counts too.
    wanted = static_cast<unsigned>(
        std::max<std::size_t>(1, (most + kRangesPerThread - 1) / kRangesPerThread - 1));
    // Threads that are busy, or that the system starts late, leave their
    // share to the others.
    count = std::min(most, kRangesPerThread * (wanted + 1));
    rangeWords = (totalWords + count - 1) / count;
    count = (totalWords + rangeWords - 1) / rangeWords;
    // The exact parse decodes its range code by code, more slowly than a
    // chain counts: kept short, it reaches the counted ranges sooner.
    headWords = std::max<std::size_t>(1, rangeWords / kHeadShare);
    rangeWords = (totalWords - headWords + count - 2) / (count - 1);
    count = 1 + (totalWords - headWords + rangeWords - 1) / rangeWords;
  }
  const std::unique_ptr<RangeChain[]> ranges(new (std::nothrow) RangeChain[count - 1]);
  // The chains count codes whatever the declared length.
  const std::unique_ptr<CountLevels<kWideCountBits>> wide(new (std::nothrow)
                                                              CountLevels<kWideCountBits>);
  if (!ranges || !wide) return false;
  const CountEntry* const counts = wide->table();
  const std::size_t bitStreamAt = input.origin() + tableSize;
  for (std::size_t i = 1; i < count; ++i) {
    RangeChain& range = ranges[i - 1];
    range.firstWord = headWords + (i - 1) * rangeWords;
    range.endWord = std::min(totalWords, headWords + i * rangeWords);
    range.readEnd = i + 1 == count ? input.total() : bitStreamAt + range.endWord * kWordBytes;
  }
  const RangedStream stream{
      table,
      treeSize,
      counts,
      *split.ranges,
      bitStreamAt,
      totalWords,
      std::min(input.pieceSize(), kRangePieceSize),
      std::max(kMinCheckpointBits, std::uint64_t{rangeWords} * kWordBits /
                                           (kCheckpoints - kNearBits / kNearSpacing - 2) +
                                       1)};
  RangeJobs jobs(stream, ranges.get(), count - 1);
  const unsigned lent =
      split.spare != nullptr ? split.spare->Lend(jobs, wanted, jobs.ScratchSize()) : 0;
  if (lent == 0 && split.rangeSize == 0) return false;  // none took it: nothing is read
  // Declared after the jobs, so that the threads are done before the jobs go.
  const Lent finish(lent != 0 ? split.spare : nullptr, jobs);
  // Built while the threads lent the task start, which takes them longer.
  tree.BuildCounts(*wide);
  jobs.CountsBuilt();
  // This thread counts ranges with the stream's own tables, in its window
  // between its parses, as many at once as it holds the ranges' windows.
  RangeTools ownTools{tree, counts, {}, 0};
  const std::size_t rangeWindow = InputWindow::Capacity(stream.pieceSize);
  ownTools.windowCount = std::clamp<std::size_t>(
      InputWindow::Capacity(input.pieceSize()) / rangeWindow, 1, kChainsTogether);
  for (std::size_t i = 0; i < ownTools.windowCount; ++i) {
    ownTools.windows[i] = input.buffer() + i * rangeWindow;
  }

  const std::uint64_t needed = kNibbles ? 2 * std::uint64_t{declaredLength} : declaredLength;
  const std::uint64_t keptSymbols = kNibbles ? 2 * kKeptSize : kKeptSize;
  ChainState state;
  bool ended = false;
  // Takes a parse's end: the result, or where a parse given part of the
  // bit stream (up to word `endWord`) goes on.
  const auto settle = [&](const SymbolsEnd& end, std::size_t endWord) {
    if (end.end == WalkEnd::kNoWord && endWord < totalWords) {
      state = {std::uint64_t{endWord} * kWordBits - end.boundaryLeft, end.symbols,
               end.pendingSymbol};
      return;
    }
    result = HuffmanResult(end, tableSize, bitStreamSize,
                           std::uint64_t{totalWords - endWord} * kWordBits);
    ended = true;
  };
  // The words from the one that holds `state` up to `endWord`, and a
  // window over them in pieces of `pieceSize`.
  const auto wordsTo = [&](std::size_t endWord) {
    return RangePieces(*split.ranges, bitStreamAt + state.bit / kWordBits * kWordBytes,
                       bitStreamAt + endWord * kWordBytes);
  };
  const auto window = [&](RangePieces& pieces, std::size_t endWord, std::size_t pieceSize) {
    InputWindow reading(pieces, (endWord - state.bit / kWordBits) * kWordBytes, input.buffer(),
                        pieceSize);
    reading.Start();
    reading.SetOrigin(reading.begin());
    return reading;
  };
  // The exact parse from `state` on, given the words up to `endWord`.
  const auto parse = [&](std::size_t endWord) {
    RangePieces pieces = wordsTo(endWord);
    InputWindow reading = window(pieces, endWord, input.pieceSize());
    settle(DecodeSymbols<kNibbles>(tree, tables, reading, reading.begin(), reading.end(),
                                   (endWord - state.bit / kWordBits) * kWordBytes, state,
                                   declaredLength, output),
           endWord);
  };
  // Carries the exact parse from `state` on code by code until it lands on
  // a boundary that `range` recorded near its start: the index of that
  // boundary, or -1 when it passes them, or the next code might end the
  // stream or stop (for the exact parse to say how). `state` moves on
  // either way.
  const auto meet = [&](const RangeChain& range) -> std::ptrdiff_t {
    const std::uint64_t firstBit = std::uint64_t{range.firstWord} * kWordBits;
    // The boundaries recorded close together.
    std::size_t near = 0;
    while (near < range.checkpointCount && range.checkpoints[near].bit < firstBit + kNearBits) {
      ++near;
    }
    if (near == 0) return -1;
    const std::uint64_t last = range.checkpoints[near - 1].bit;
    std::size_t k = 0;
    const auto landed = [&]() -> std::ptrdiff_t {
      while (k < near && range.checkpoints[k].bit < state.bit) ++k;
      if (k == near) return -1;
      return range.checkpoints[k].bit == state.bit ? static_cast<std::ptrdiff_t>(k) : -2;
    };
    std::ptrdiff_t found = landed();
    if (found != -2) return found;
    const std::size_t endWord = std::min(totalWords, last / kWordBits + kPastStopWords);
    RangePieces pieces = wordsTo(endWord);
    InputWindow reading = window(pieces, endWord, std::min(input.pieceSize(), kMeetPieceSize));
    BitReader<InputWindow> bits(reading, reading.begin(), reading.end(),
                                (endWord - state.bit / kWordBits) * kWordBytes);
    if (const auto skip = static_cast<unsigned>(state.bit % kWordBits); skip != 0) {
      bits.Refill();
      bits.Skip(skip);
    }
    const std::uint64_t endBit = std::uint64_t{endWord} * kWordBits;
    for (;;) {
      // Whole look-ups up to the next boundary the range recorded: no code
      // boundary short of it can be one of them. The codes may take the
      // count to one short of the declared length; the next one is walked.
      if (state.symbols + 1 < needed) {
        state.symbols += bits.CountCodesUpTo(counts, endBit - range.checkpoints[k].bit,
                                             needed - 1 - state.symbols);
        state.bit = endBit - bits.Left();
      }
      if (state.bit < range.checkpoints[k].bit) {
        if (state.symbols + 1 >= needed || !WalkOneCode(tree, bits)) return -1;
        state.bit = endBit - bits.Left();
        ++state.symbols;
      }
      found = landed();
      if (found != -2) return found;
    }
  };

  // The first range: the exact parse, which keeps the first bytes, then
  // reads the rest of the range's bytes, whatever it needed.
  const std::size_t firstEnd = std::min(totalWords, headWords + kPastStopWords);
  settle(DecodeSymbols<kNibbles>(tree, tables, input, words, held, firstEnd * kWordBytes,
                                 ChainState{}, declaredLength, output),
         firstEnd);
  input.ReadOnTo(bitStreamAt + headWords * kWordBytes);

  split.chains = count - 1;
  for (std::size_t i = 0; !ended && i + 1 < count; ++i) {
    const RangeChain& range = ranges[i];
    jobs.Await(i, ownTools);
    if (state.bit >= std::uint64_t{range.endWord} * kWordBits) continue;
    // Counts stand in for symbols only once the kept bytes are written.
    const std::ptrdiff_t met = state.symbols >= keptSymbols ? meet(range) : -1;
    if (met >= 0) {
      ++split.met;
      const Boundary& landing = range.checkpoints[met];
      const std::int64_t offset =
          static_cast<std::int64_t>(state.symbols) - static_cast<std::int64_t>(landing.symbols);
      // The chain's furthest boundary before the declared length is written.
      const Boundary* furthest = &landing;
      bool pastRange = false;
      const auto reach = [&](const Boundary& boundary, bool last) {
        if (static_cast<std::int64_t>(boundary.symbols) + offset >=
            static_cast<std::int64_t>(needed)) {
          return false;
        }
        furthest = &boundary;
        pastRange = last;
        return true;
      };
      bool going = true;
      for (std::size_t n = static_cast<std::size_t>(met) + 1; going && n < range.checkpointCount;
           ++n) {
        going = reach(range.checkpoints[n], range.reachedEnd && n + 1 == range.checkpointCount);
      }
      state = {furthest->bit,
               static_cast<std::uint64_t>(static_cast<std::int64_t>(furthest->symbols) + offset),
               0};
      if (pastRange) continue;
      // The declared length ends, or the chain stopped, in this range.
      parse(totalWords);
      break;
    }
    const std::size_t stateWord = state.bit / kWordBits;
    parse(std::min(totalWords, std::max(range.endWord, stateWord + 1) + kPastStopWords));
  }
  if (!ended) parse(totalWords);
  // Every range reads its bytes, whatever the parse needed of them.
  jobs.Await(count - 2, ownTools);
  return true;
}

// The one parse of both forms. The caller has checked the declared length
// and, for decoding, the room.
template <class Input, class Output>
DecodeResult ParseHuffman(Input& input, std::uint32_t declaredLength, Output& output,
                          std::uint8_t symbolSize, RangeSplit* split) {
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
  const Tree tree(table, treeSize);
  LookupEntry lookup[kMaxLookupSize];
  // Only a verification counts codes.
  CountLevels<Output::kCountsOnly ? kCountBits : 0> counts;
  CountLevels<kCountBits>* countRoom = nullptr;
  if constexpr (Output::kCountsOnly) countRoom = &counts;
  const bool ownTable = symbolSize == kByteSymbolSize ? BuildsOwnTable<false, Output>()
                                                      : BuildsOwnTable<true, Output>();
  const Lookups tables =
      ownTable ? Lookups{} : BuildLookups(tree, declaredLength, lookup, countRoom);
  const std::size_t bitStreamSize = inputSize - tableSize;
  if constexpr (Input::kSlides) {
    if (split != nullptr && MaySplit(*split, bitStreamSize)) {
      DecodeResult result;
      const bool inRanges =
          symbolSize == kByteSymbolSize
              ? VerifyInRanges<false>(table, treeSize, tree, tables, input, in + tableSize, inEnd,
                                      tableSize, bitStreamSize, declaredLength, output, *split,
                                      result)
              : VerifyInRanges<true>(table, treeSize, tree, tables, input, in + tableSize, inEnd,
                                     tableSize, bitStreamSize, declaredLength, output, *split,
                                     result);
      if (inRanges) {
        split->used = true;
        return result;
      }
    }
  }
  const SymbolsEnd end =
      symbolSize == kByteSymbolSize
          ? DecodeSymbols<false>(tree, tables, input, in + tableSize, inEnd, bitStreamSize,
                                 ChainState{}, declaredLength, output)
          : DecodeSymbols<true>(tree, tables, input, in + tableSize, inEnd, bitStreamSize,
                                ChainState{}, declaredLength, output);
  return HuffmanResult(end, tableSize, bitStreamSize, 0);
}

}  // namespace

std::size_t RangeScratchSize() {
  return kRangeTablesSize + kChainsTogether * InputWindow::Capacity(kRangePieceSize);
}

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
  return ParseHuffman(whole, declaredLength, written, symbolSize, nullptr);
}

DecodeResult VerifyHuffman(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept,
                           std::uint8_t symbolSize, RangeSplit* split) {
  if (declaredLength == 0) {
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  }
  KeptSymbols output(kept);
  return ParseHuffman(input, declaredLength, output, symbolSize, split);
}

}  // namespace kvz
