// Binary trees of suffixes, one per 3-byte hash, each keyed by the first 18
// bytes of the positions in it and heap-ordered by position: the newest
// position is the root, so a walk that meets a position out of the window
// may drop all below it. A search for a position walks from the root
// towards where the position sorts; the longest match with any position in
// the tree lies with its neighbours in that order, and the walk passes both.
// Inserting the position as the new root splits the tree along that walk.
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

std::uint32_t Hash3(const std::uint8_t* p) {
  const std::uint32_t value =
      std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
  return (value * 2654435761u) >> (32 - kHashBits);
}

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The common prefix of `a` and `b`, known to be at least `length` bytes,
// up to `maxLength`; eight bytes at a time, the last eight overlapping
// bytes already compared.
[[gnu::always_inline]] inline std::size_t Extend(const std::uint8_t* a, const std::uint8_t* b,
                                                 std::size_t length, std::size_t maxLength) {
  constexpr std::size_t kStep = sizeof(std::uint64_t);
  if (maxLength < kStep) {
    while (length < maxLength && a[length] == b[length]) ++length;
    return length;
  }
  while (length + kStep <= maxLength) {
    const std::uint64_t difference = Load64(a + length) ^ Load64(b + length);
    if (difference != 0) {
      return length + static_cast<std::size_t>(std::countr_zero(difference)) / kStep;
    }
    length += kStep;
  }
  if (length == maxLength) return length;
  const std::size_t start = maxLength - kStep;
  const std::uint64_t difference = Load64(a + start) ^ Load64(b + start);
  if (difference == 0) return maxLength;
  return start + static_cast<std::size_t>(std::countr_zero(difference)) / kStep;
}

// The common prefix of two full keys of 18 bytes, without a branch: three
// overlapping 8-byte compares (bytes 0-7, 8-15, 10-17), the first one that
// differs giving the length.
[[gnu::always_inline]] inline std::size_t CommonPrefix18(const std::uint8_t* a,
                                                         const std::uint8_t* b) {
  constexpr unsigned kStep = sizeof(std::uint64_t);
  constexpr std::size_t kSecond = kStep;
  constexpr std::size_t kThird = kLz77MaxLength - kStep;
  const auto bytes = [](std::uint64_t difference) {
    return static_cast<std::size_t>(std::countr_zero(difference)) / kStep;  // 8 when equal
  };
  const std::size_t first = bytes(Load64(a) ^ Load64(b));
  const std::size_t second = bytes(Load64(a + kSecond) ^ Load64(b + kSecond));
  const std::size_t third = bytes(Load64(a + kThird) ^ Load64(b + kThird));
  const std::size_t late = second < kStep ? kSecond + second : kThird + third;
  return first < kStep ? first : late;
}

class SuffixTrees {
 public:
  bool Init() {
    if (!head_.Allocate(kHashSize * sizeof(std::int32_t)) ||
        !nodes_.Allocate(kNodeSlots * sizeof(Node))) {
      return false;
    }
    std::fill_n(Head(), kHashSize, kNone);
    return true;
  }

  struct Match {
    std::size_t length = 0;
    std::size_t displacement = 0;
  };

  // Inserts position `cur`, whose key is its next `maxLength` bytes (3 or
  // more), and returns the longest match among the positions before it.
  Match Insert(const std::uint8_t* data, std::int32_t cur, std::size_t maxLength) {
    std::int32_t* head = Head() + Hash3(data + cur);
    std::int32_t candidate = *head;
    *head = cur;
    Node& node = NodeAt(cur);
    // Where the next smaller (0) and larger (1) node along the walk goes,
    // and how many bytes the key shares with the last one placed there.
    Link slot[2] = {{&node.child[0], cur}, {&node.child[1], cur}};
    std::size_t shared[2] = {0, 0};
    Match best;
    const std::uint8_t* key = data + cur;
    while (candidate != kNone && Within(cur, candidate)) {
      const std::uint8_t* other = data + candidate;
      const std::size_t length =
          maxLength == kLz77MaxLength
              ? CommonPrefix18(key, other)
              : Extend(key, other, std::min(shared[0], shared[1]), maxLength);
      if (length > best.length) {
        best.length = length;
        best.displacement = static_cast<std::size_t>(cur - candidate);
      }
      Node& met = NodeAt(candidate);
      if (length == maxLength) {
        slot[0].Set(Child(met, candidate, 0));
        slot[1].Set(Child(met, candidate, 1));
        return best;
      }
      const unsigned larger = other[length] > key[length] ? 1 : 0;
      slot[larger].Set(candidate);
      slot[larger] = {&met.child[1 - larger], candidate};
      shared[larger] = length;
      candidate = Child(met, candidate, 1 - larger);
    }
    slot[0].Set(kNone);
    slot[1].Set(kNone);
    return best;
  }

  // The longest match for `cur` among the positions in the trees, without
  // inserting it.
  Match Search(const std::uint8_t* data, std::int32_t cur, std::size_t maxLength) const {
    std::int32_t candidate = Head()[Hash3(data + cur)];
    std::size_t shared[2] = {0, 0};
    Match best;
    const std::uint8_t* key = data + cur;
    while (candidate != kNone && Within(cur, candidate)) {
      const std::uint8_t* other = data + candidate;
      const std::size_t length =
          maxLength == kLz77MaxLength
              ? CommonPrefix18(key, other)
              : Extend(key, other, std::min(shared[0], shared[1]), maxLength);
      if (length > best.length) {
        best.length = length;
        best.displacement = static_cast<std::size_t>(cur - candidate);
      }
      if (length == maxLength) break;
      const unsigned larger = other[length] > key[length] ? 1 : 0;
      shared[larger] = length;
      candidate = Child(NodeAt(candidate), candidate, 1 - larger);
    }
    return best;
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
    void Set(std::int32_t position) const {
      const std::int64_t back = std::int64_t{owner} - position;
      *field = position == kNone || back > static_cast<std::int64_t>(kLz77MaxDisplacement)
                   ? 0
                   : static_cast<std::uint16_t>(back);
    }
  };
  static std::int32_t Child(const Node& node, std::int32_t position, unsigned which) {
    const std::uint16_t back = node.child[which];
    return back == 0 ? kNone : position - back;
  }
  Node& NodeAt(std::int32_t position) {
    return Nodes()[static_cast<std::size_t>(position) & kNodeMask];
  }
  const Node& NodeAt(std::int32_t position) const {
    return Nodes()[static_cast<std::size_t>(position) & kNodeMask];
  }

  static bool Within(std::int32_t cur, std::int32_t candidate) {
    return static_cast<std::size_t>(cur - candidate) <= kLz77MaxDisplacement;
  }
  std::int32_t* Head() { return reinterpret_cast<std::int32_t*>(head_.data()); }
  const std::int32_t* Head() const { return reinterpret_cast<const std::int32_t*>(head_.data()); }
  Node* Nodes() { return reinterpret_cast<Node*>(nodes_.data()); }
  const Node* Nodes() const { return reinterpret_cast<const Node*>(nodes_.data()); }

  ByteBuffer head_;
  ByteBuffer nodes_;
};

}  // namespace

bool FindLongestMatches(const std::uint8_t* input, std::size_t size, bool vramSafe,
                        std::uint8_t* lengths, std::uint16_t* displacements) {
  SuffixTrees trees;
  if (!trees.Init()) return false;
  const auto keyLength = [size](std::size_t position) {
    return std::min(kLz77MaxLength, size - position);
  };
  for (std::size_t i = 0; i < size; ++i) {
    SuffixTrees::Match match;
    if (!vramSafe) {
      if (keyLength(i) >= kLz77MinLength) {
        match = trees.Insert(input, static_cast<std::int32_t>(i), keyLength(i));
      }
    } else {
      // The trees hold the positions up to i - 2 when i is searched; i - 1
      // goes in afterwards.
      if (keyLength(i) >= kLz77MinLength) {
        match = trees.Search(input, static_cast<std::int32_t>(i), keyLength(i));
      }
      if (i >= 1 && keyLength(i - 1) >= kLz77MinLength) {
        trees.Insert(input, static_cast<std::int32_t>(i - 1), keyLength(i - 1));
      }
    }
    if (match.length < kLz77MinLength) match = {};
    lengths[i] = static_cast<std::uint8_t>(match.length);
    displacements[i] = static_cast<std::uint16_t>(match.displacement);
  }
  return true;
}

}  // namespace kvz
