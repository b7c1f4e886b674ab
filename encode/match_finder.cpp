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

#include "codec/byte_buffer.h"
#include "encode/cost_model.h"

namespace kvz {
namespace {

using cost::kLz77MaxDisplacement;
using cost::kLz77MaxLength;
using cost::kLz77MinLength;

constexpr unsigned kHashBits = 16;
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

class SuffixTrees {
 public:
  bool Init() {
    if (!head_.Allocate(kHashSize * sizeof(std::int32_t)) ||
        !left_.Allocate(kNodeSlots * sizeof(std::int32_t)) ||
        !right_.Allocate(kNodeSlots * sizeof(std::int32_t))) {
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
    std::int32_t* leftSlot = Left() + (static_cast<std::size_t>(cur) & kNodeMask);
    std::int32_t* rightSlot = Right() + (static_cast<std::size_t>(cur) & kNodeMask);
    std::size_t leftLength = 0;
    std::size_t rightLength = 0;
    Match best;
    const std::uint8_t* key = data + cur;
    while (candidate != kNone && Within(cur, candidate)) {
      const std::uint8_t* other = data + candidate;
      std::size_t length = std::min(leftLength, rightLength);
      while (length < maxLength && other[length] == key[length]) ++length;
      if (length > best.length) {
        best.length = length;
        best.displacement = static_cast<std::size_t>(cur - candidate);
      }
      const std::size_t slot = static_cast<std::size_t>(candidate) & kNodeMask;
      if (length == maxLength) {
        *leftSlot = Left()[slot];
        *rightSlot = Right()[slot];
        return best;
      }
      if (other[length] < key[length]) {
        *leftSlot = candidate;
        leftSlot = Right() + slot;
        candidate = *leftSlot;
        leftLength = length;
      } else {
        *rightSlot = candidate;
        rightSlot = Left() + slot;
        candidate = *rightSlot;
        rightLength = length;
      }
    }
    *leftSlot = kNone;
    *rightSlot = kNone;
    return best;
  }

  // The longest match for `cur` among the positions in the trees, without
  // inserting it.
  Match Search(const std::uint8_t* data, std::int32_t cur, std::size_t maxLength) const {
    std::int32_t candidate = Head()[Hash3(data + cur)];
    std::size_t leftLength = 0;
    std::size_t rightLength = 0;
    Match best;
    const std::uint8_t* key = data + cur;
    while (candidate != kNone && Within(cur, candidate)) {
      const std::uint8_t* other = data + candidate;
      std::size_t length = std::min(leftLength, rightLength);
      while (length < maxLength && other[length] == key[length]) ++length;
      if (length > best.length) {
        best.length = length;
        best.displacement = static_cast<std::size_t>(cur - candidate);
      }
      if (length == maxLength) break;
      const std::size_t slot = static_cast<std::size_t>(candidate) & kNodeMask;
      if (other[length] < key[length]) {
        candidate = Right()[slot];
        leftLength = length;
      } else {
        candidate = Left()[slot];
        rightLength = length;
      }
    }
    return best;
  }

 private:
  static bool Within(std::int32_t cur, std::int32_t candidate) {
    return static_cast<std::size_t>(cur - candidate) <= kLz77MaxDisplacement;
  }
  std::int32_t* Head() { return reinterpret_cast<std::int32_t*>(head_.data()); }
  const std::int32_t* Head() const { return reinterpret_cast<const std::int32_t*>(head_.data()); }
  std::int32_t* Left() { return reinterpret_cast<std::int32_t*>(left_.data()); }
  const std::int32_t* Left() const { return reinterpret_cast<const std::int32_t*>(left_.data()); }
  std::int32_t* Right() { return reinterpret_cast<std::int32_t*>(right_.data()); }
  const std::int32_t* Right() const { return reinterpret_cast<const std::int32_t*>(right_.data()); }

  ByteBuffer head_;
  ByteBuffer left_;
  ByteBuffer right_;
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
