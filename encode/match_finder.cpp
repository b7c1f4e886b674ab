// Binary trees of suffixes, one per 5-byte hash, each keyed by the first 18
// bytes of the positions in it and heap-ordered by position: the newest
// position is the root, so a walk that meets a position out of the window
// may drop all below it. A search for a position walks from the root
// towards where the position sorts; the longest match with any position in
// the tree lies with its neighbours in that order, and the walk passes both.
// Inserting the position as the new root splits the tree along that walk,
// so one walk both finds a position's longest match and inserts it.
// A position whose whole key equals a tree node's takes the node's place:
// for every later search the newer one is as long a match and nearer.

#include "encode/match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codec/byte_buffer.h"
#include "encode/cost_model.h"

namespace kvz {
namespace {

using cost::kLz77MaxDisplacement;
using cost::kLz77MaxLength;
using cost::kLz77MinLength;

constexpr unsigned kHashBits = 14;
constexpr std::size_t kHashSize = std::size_t{1} << kHashBits;
// Node slots by position modulo a power of two above the window, so that a
// slot is not reused while its position can still be reached.
constexpr std::size_t kNodeSlots = 2 * kLz77MaxDisplacement;
constexpr std::size_t kNodeMask = kNodeSlots - 1;
constexpr std::int32_t kNone = -1;
constexpr unsigned kWordBytes = sizeof(std::uint64_t);

// The trees hold positions by their first 5 bytes, so that on data of few
// byte values each tree is small; matches of exactly 3 or 4 bytes come from
// chains of the positions by their first 3 and 4.
constexpr std::size_t kTreeHashLength = kLz77MinLength + 2;

// The first `kBytes` bytes of `p` as one number, read without touching a
// byte past them, and with whole loads where it can: a load over several
// smaller stores waits for them.
template <std::size_t kBytes>
std::uint64_t Prefix(const std::uint8_t* p) {
  static_assert(kBytes <= sizeof(std::uint64_t));
  std::uint64_t value = 0;
  std::size_t done = 0;
  if constexpr (kBytes >= sizeof(std::uint32_t)) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    value = word;
    done = sizeof word;
  }
  for (; done < kBytes; ++done) value |= std::uint64_t{p[done]} << (8 * done);
  return value;
}
template <std::size_t kBytes>
std::uint32_t HashOf(const std::uint8_t* p) {
  return static_cast<std::uint32_t>((Prefix<kBytes>(p) * 0x9E3779B97F4A7C15ull) >>
                                    (64 - kHashBits));
}

constexpr std::int32_t Back(std::int32_t position, std::uint16_t back) {
  return back == 0 ? kNone : position - back;
}
// How far back `position` lies from `owner`, as a 16-bit link: 0 for none
// or for more than a window, which no later search reaches.
std::uint16_t LinkTo(std::int32_t owner, std::int32_t position) {
  const std::int64_t back = std::int64_t{owner} - position;
  return position == kNone || back > static_cast<std::int64_t>(kLz77MaxDisplacement)
             ? 0
             : static_cast<std::uint16_t>(back);
}
bool Within(std::int32_t cur, std::int32_t candidate) {
  return static_cast<std::size_t>(cur - candidate) <= kLz77MaxDisplacement;
}

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Bytes equal at the start of two words that differ by `difference` (8
// when it is 0), the first byte lowest.
std::size_t EqualBytes(std::uint64_t difference) {
  return static_cast<std::size_t>(std::countr_zero(difference)) / kWordBytes;
}

// How a tree node's key compares with the searched one: the bytes they
// share, and whether the node's key sorts after it (meaningless when the
// whole key is shared).
struct Comparison {
  std::size_t length;
  unsigned larger;
};

// A key of the full 18 bytes, held as three overlapping words (bytes 0-7,
// 8-15, 10-17) so that a node is compared without loading a byte that
// depends on where the keys first differ: the first word that differs
// gives the length, and the same word read in big-endian order gives the
// order.
class FullKey {
 public:
  static constexpr std::size_t kSecond = kWordBytes;
  static constexpr std::size_t kThird = kLz77MaxLength - kWordBytes;
  static_assert(kThird <= kSecond + kWordBytes && kThird >= kSecond);

  explicit FullKey(const std::uint8_t* key)
      : words_{Load64(key), Load64(key + kSecond), Load64(key + kThird)} {}

  [[gnu::always_inline]] Comparison operator()(const std::uint8_t* other) const {
    const std::uint64_t first = Load64(other);
    const std::uint64_t second = Load64(other + kSecond);
    const std::uint64_t third = Load64(other + kThird);
    const std::uint64_t d0 = first ^ words_[0];
    const std::uint64_t d1 = second ^ words_[1];
    const std::uint64_t d2 = third ^ words_[2];
    const std::size_t length = d0 != 0   ? EqualBytes(d0)
                               : d1 != 0 ? kSecond + EqualBytes(d1)
                                         : kThird + EqualBytes(d2);
    const std::uint64_t mine = d0 != 0 ? words_[0] : d1 != 0 ? words_[1] : words_[2];
    const std::uint64_t theirs = d0 != 0 ? first : d1 != 0 ? second : third;
    const unsigned larger = __builtin_bswap64(theirs) > __builtin_bswap64(mine) ? 1 : 0;
    return {length, larger};
  }
  static constexpr std::size_t Length() { return kLz77MaxLength; }

 private:
  std::uint64_t words_[3];
};

// A key cut short by the input's end (fewer than 18 bytes), compared byte
// by byte: only the last positions have one.
class ShortKey {
 public:
  ShortKey(const std::uint8_t* key, std::size_t length) : key_(key), length_(length) {}

  Comparison operator()(const std::uint8_t* other) const {
    std::size_t length = 0;
    while (length < length_ && other[length] == key_[length]) ++length;
    if (length == length_) return {length, 0};
    return {length, other[length] > key_[length] ? 1u : 0u};
  }
  std::size_t Length() const { return length_; }

 private:
  const std::uint8_t* key_;
  std::size_t length_;
};

class SuffixTrees {
 public:
  bool Init(bool vramSafe) {
    if (!head_.Allocate(kHashSize * sizeof(std::int32_t)) ||
        !nodes_.Allocate(kNodeSlots * sizeof(Node)) ||
        (vramSafe && !equal_.Allocate(kNodeSlots * sizeof(std::uint16_t)))) {
      return false;
    }
    std::fill_n(Head(), kHashSize, kNone);
    return true;
  }

  struct Match {
    std::size_t length = 0;
    std::size_t displacement = 0;
  };

  // Asks for the tree root of the position at `p` ahead of its search.
  void Prefetch(const std::uint8_t* p) { __builtin_prefetch(Head() + HashOf<kTreeHashLength>(p)); }

  // Inserts position `cur`, whose key `compare` holds (its next 3 bytes or
  // more), and returns the longest match among the positions before it; with
  // `kVramSafe`, among those before cur - 1.
  template <bool kVramSafe, class Key>
  Match Insert(const std::uint8_t* data, std::int32_t cur, const Key& compare) {
    std::int32_t* head = Head() + HashOf<kTreeHashLength>(data + cur);
    std::int32_t candidate = *head;
    *head = cur;
    Node& node = NodeAt(cur);
    if constexpr (kVramSafe) EqualAt(cur) = 0;
    // Where the next smaller (0) and larger (1) node along the walk goes.
    Link slot[2] = {{&node.child[0], cur}, {&node.child[1], cur}};
    // The best match so far as one number, the longer first and, of equal
    // length, the nearer, so that keeping it takes no branch.
    std::uint32_t best = 0;
    const std::size_t maxLength = compare.Length();
    while (candidate != kNone && Within(cur, candidate)) {
      Node& metNode = NodeAt(candidate);
      // Both links, read before the walk can change them, so that the
      // next node does not wait for a load behind the comparison.
      const std::uint16_t smaller = metNode.child[0];
      const std::uint16_t greater = metNode.child[1];
      const Comparison met = compare(data + candidate);
      if (kVramSafe && candidate == cur - 1) {
        best = std::max(best, InPlaceOfPrevious(data, cur, met, compare));
      } else {
        best = std::max(best, Pack(met.length, cur - candidate));
      }
      if (met.length == maxLength) {
        slot[0].Set(Back(candidate, smaller));
        slot[1].Set(Back(candidate, greater));
        if constexpr (kVramSafe) EqualAt(cur) = static_cast<std::uint16_t>(cur - candidate);
        return Unpack(best);
      }
      const unsigned larger = met.larger;
      slot[larger].Set(candidate);
      slot[larger] = {&metNode.child[1 - larger], candidate};
      candidate = Back(candidate, larger != 0 ? smaller : greater);
    }
    slot[0].Set(kNone);
    slot[1].Set(kNone);
    return Unpack(best);
  }

 private:
  // The trees' links of one position: how far back its smaller and its
  // larger subtree's root lie, 0 for none. A subtree more than a window
  // back from its parent is out of every later search's window, with all
  // below it, so it is dropped; the links fit 16 bits, and the nodes of a
  // window stay in the nearest cache.
  struct Node {
    std::uint16_t child[2];
  };
  // A link field and the position of the node that holds it.
  struct Link {
    std::uint16_t* field;
    std::int32_t owner;
    void Set(std::int32_t position) const { *field = LinkTo(owner, position); }
  };
  static std::int32_t Child(const Node& node, std::int32_t position, unsigned which) {
    return Back(position, node.child[which]);
  }

  // A match as one number: its length above, and below how much nearer
  // than a window back it lies.
  static std::uint32_t Pack(std::size_t length, std::int32_t displacement) {
    return static_cast<std::uint32_t>(length << kPackShift | (kLz77MaxDisplacement - displacement));
  }
  static Match Unpack(std::uint32_t packed) {
    return {packed >> kPackShift, kLz77MaxDisplacement - (packed & kPackMask)};
  }
  static constexpr unsigned kPackShift = 16;
  static constexpr std::uint32_t kPackMask = (std::uint32_t{1} << kPackShift) - 1;

  // The previous position, met (`met`) where it shares the hash, is that
  // tree's root, the newest; without displacement 1 it is out of reach, so
  // the match it would give comes from elsewhere: from the older position of
  // the same key whose place it took, as long a match; or else from its
  // subtrees that the walk leaves, each one's key nearest the searched one.
  template <class Key>
  std::uint32_t InPlaceOfPrevious(const std::uint8_t* data, std::int32_t cur, const Comparison& met,
                                  const Key& compare) const {
    const std::int32_t previous = cur - 1;
    const std::int32_t same = Back(previous, EqualAt(previous));
    if (same != kNone && Within(cur, same)) return Pack(met.length, cur - same);
    const Node& root = NodeAt(previous);
    if (met.length == compare.Length()) {
      return std::max(Nearest(data, cur, Child(root, previous, 0), 1, compare),
                      Nearest(data, cur, Child(root, previous, 1), 0, compare));
    }
    // The walk goes on away from the larger side when the root is larger,
    // and the other way round.
    const unsigned away = met.larger;
    return Nearest(data, cur, Child(root, previous, away), 1 - away, compare);
  }

  // The match with the last position within the window down the subtree at
  // `start`, always taking child `toward`: the subtree's least (toward 0) or
  // greatest (toward 1) key in the window, the window's positions being the
  // subtree's top.
  template <class Key>
  std::uint32_t Nearest(const std::uint8_t* data, std::int32_t cur, std::int32_t start,
                        unsigned toward, const Key& compare) const {
    std::int32_t last = kNone;
    for (std::int32_t position = start; position != kNone && Within(cur, position);
         position = Child(NodeAt(position), position, toward)) {
      last = position;
    }
    if (last == kNone) return 0;
    return Pack(compare(data + last).length, cur - last);
  }

  Node& NodeAt(std::int32_t position) {
    return Nodes()[static_cast<std::size_t>(position) & kNodeMask];
  }
  const Node& NodeAt(std::int32_t position) const {
    return Nodes()[static_cast<std::size_t>(position) & kNodeMask];
  }
  // How far back the position whose place this one took lies, 0 for none:
  // its key is the same. Kept apart from the nodes, for the safe mode only.
  std::uint16_t& EqualAt(std::int32_t position) {
    return reinterpret_cast<std::uint16_t*>(
        equal_.data())[static_cast<std::size_t>(position) & kNodeMask];
  }
  std::uint16_t EqualAt(std::int32_t position) const {
    return reinterpret_cast<const std::uint16_t*>(
        equal_.data())[static_cast<std::size_t>(position) & kNodeMask];
  }

  std::int32_t* Head() { return reinterpret_cast<std::int32_t*>(head_.data()); }
  Node* Nodes() { return reinterpret_cast<Node*>(nodes_.data()); }
  const Node* Nodes() const { return reinterpret_cast<const Node*>(nodes_.data()); }

  ByteBuffer head_;
  ByteBuffer nodes_;
  ByteBuffer equal_;
};

// The positions of each hash of their first `kBytes` bytes, newest first,
// for the matches of exactly that length that no tree holds.
template <std::size_t kBytes>
class PrefixChains {
 public:
  bool Init() {
    if (!head_.Allocate(kHashSize * sizeof(std::int32_t)) ||
        !links_.Allocate(kNodeSlots * sizeof(std::uint16_t))) {
      return false;
    }
    std::fill_n(Head(), kHashSize, kNone);
    return true;
  }

  // Asks for the chain head of the position at `p` ahead of its search.
  void Prefetch(const std::uint8_t* p) { __builtin_prefetch(Head() + HashOf<kBytes>(p)); }

  // Adds position `cur` (`kBytes` or more before the end); returns where its
  // search starts, the newest position before it of its hash.
  std::int32_t Add(const std::uint8_t* data, std::int32_t cur) {
    std::int32_t& head = Head()[HashOf<kBytes>(data + cur)];
    const std::int32_t newest = head;
    Links()[static_cast<std::size_t>(cur) & kNodeMask] = LinkTo(cur, newest);
    head = cur;
    return newest;
  }

  // The displacement of the nearest position within the window, from
  // `start` on, whose first `kBytes` bytes are those of `cur`; 0 for none. With
  // `kVramSafe`, not the position just before.
  template <bool kVramSafe>
  std::size_t Find(const std::uint8_t* data, std::int32_t cur, std::int32_t start) const {
    const std::uint64_t wanted = Prefix<kBytes>(data + cur);
    for (std::int32_t position = start; position != kNone && Within(cur, position);
         position = Back(position, Links()[static_cast<std::size_t>(position) & kNodeMask])) {
      if (kVramSafe && position == cur - 1) continue;
      if (Prefix<kBytes>(data + position) == wanted)
        return static_cast<std::size_t>(cur - position);
    }
    return 0;
  }

 private:
  std::int32_t* Head() { return reinterpret_cast<std::int32_t*>(head_.data()); }
  std::uint16_t* Links() { return reinterpret_cast<std::uint16_t*>(links_.data()); }
  const std::uint16_t* Links() const {
    return reinterpret_cast<const std::uint16_t*>(links_.data());
  }

  ByteBuffer head_;
  ByteBuffer links_;
};

template <bool kVramSafe>
void FindAll(SuffixTrees& trees, PrefixChains<kLz77MinLength>& triples,
             PrefixChains<kLz77MinLength + 1>& quads, const std::uint8_t* input, std::size_t size,
             std::uint8_t* lengths, std::uint16_t* displacements) {
  constexpr std::size_t kQuad = kLz77MinLength + 1;
  // How many positions ahead the tables' entries are asked for, so that
  // they are in the nearest cache when wanted.
  constexpr std::size_t kLookahead = 1;
  const std::size_t fullKeys = size >= kLz77MaxLength ? size - kLz77MaxLength + 1 : 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i + kLookahead < fullKeys) {
      trees.Prefetch(input + i + kLookahead);
      quads.Prefetch(input + i + kLookahead);
      triples.Prefetch(input + i + kLookahead);
    }
    SuffixTrees::Match match;
    const auto cur = static_cast<std::int32_t>(i);
    if (size - i >= kLz77MinLength) {
      const std::int32_t triple = triples.Add(input, cur);
      const std::int32_t quad = size - i >= kQuad ? quads.Add(input, cur) : kNone;
      if (i < fullKeys) {
        match = trees.Insert<kVramSafe>(input, cur, FullKey(input + i));
      } else if (size - i >= kTreeHashLength) {
        match = trees.Insert<kVramSafe>(input, cur, ShortKey(input + i, size - i));
      }
      if (match.length < kTreeHashLength) {
        const std::size_t four = size - i >= kQuad ? quads.Find<kVramSafe>(input, cur, quad) : 0;
        const std::size_t three = four != 0 ? 0 : triples.Find<kVramSafe>(input, cur, triple);
        match = four != 0    ? SuffixTrees::Match{kQuad, four}
                : three != 0 ? SuffixTrees::Match{kLz77MinLength, three}
                             : SuffixTrees::Match{};
      }
    }
    lengths[i] = static_cast<std::uint8_t>(match.length);
    displacements[i] = static_cast<std::uint16_t>(match.displacement);
  }
}

}  // namespace

bool FindLongestMatches(const std::uint8_t* input, std::size_t size, bool vramSafe,
                        std::uint8_t* lengths, std::uint16_t* displacements) {
  SuffixTrees trees;
  PrefixChains<kLz77MinLength> triples;
  PrefixChains<kLz77MinLength + 1> quads;
  if (!trees.Init(vramSafe) || !triples.Init() || !quads.Init()) return false;
  if (vramSafe) {
    FindAll<true>(trees, triples, quads, input, size, lengths, displacements);
  } else {
    FindAll<false>(trees, triples, quads, input, size, lengths, displacements);
  }
  return true;
}

}  // namespace kvz
