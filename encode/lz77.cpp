// The optimal parse is a shortest path over positions. A reference costs
// the same whatever its length and displacement, and every prefix of 3 or
// more bytes of a match is a match, so from each position only the longest
// match and its shorter lengths need be tried. The path is found from the
// end backwards, each position's best cost from those of the 18 after it.

#include <algorithm>

#include "encode/cost_model.h"
#include "encode/encode.h"
#include "encode/match_finder.h"
#include "encode/stream_writer.h"

namespace kvz {
namespace {

using cost::kLz77MaxLength;
using cost::kLz77MinLength;
using encode_detail::WorkArray;

// A path's cost as one number: its bits above, its tokens below, so that the
// fewer bits win and, among equal bits, the fewer tokens.
constexpr unsigned kTokenBits = 25;  // more than the 24 bits of a position
constexpr std::uint64_t kLiteralCost = std::uint64_t{cost::kLz77LiteralBits} << kTokenBits | 1;
constexpr std::uint64_t kReferenceCost = std::uint64_t{cost::kLz77ReferenceBits} << kTokenBits | 1;
// The costs of the positions after the current one, by position modulo
// a power of two above the longest reference.
constexpr std::size_t kRing = 32;
constexpr std::size_t kRingMask = kRing - 1;
constexpr std::uint8_t kLiteralChoice = 0;

constexpr unsigned kDisplacementHighShift = 8;
constexpr unsigned kLengthShift = 4;

}  // namespace

EncodeResult EncodeLz77(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                        std::size_t outputSize, const EncodeOptions& options) {
  if (const EncodeResult check = encode_detail::CheckInput(inputSize); !check.ok()) return check;
  WorkArray<std::uint8_t> lengths;
  WorkArray<std::uint16_t> displacements;
  if (!lengths.Allocate(inputSize) || !displacements.Allocate(inputSize) ||
      !FindLongestMatches(input, inputSize, options.vramSafe, lengths.data(),
                          displacements.data())) {
    return encode_detail::OutOfMemory();
  }

  // Each position's choice (the reference's length, or a literal) is kept
  // in the lengths table in place of its longest match. A reference from i
  // reaches any j from i + 3 to i + lengths[i], where that end never grows
  // as i goes back (a match at i, one byte shorter, is a match at i + 1),
  // so the least cost over those j is kept by a queue of the window's
  // candidates in increasing cost, its minimum at the back.
  std::uint64_t ring[kRing] = {};
  std::size_t queuePosition[kRing] = {};
  std::uint64_t queueCost[kRing] = {};
  std::size_t front = 0;  // one past the newest entry
  std::size_t back = 0;   // the oldest entry
  for (std::size_t i = inputSize; i-- > 0;) {
    std::uint64_t best = ring[(i + 1) & kRingMask] + kLiteralCost;
    std::uint8_t choice = kLiteralChoice;
    const std::size_t longest = lengths[i];
    if (longest >= kLz77MinLength) {
      const std::size_t j = i + kLz77MinLength;
      const std::uint64_t cost = ring[j & kRingMask];
      while (front != back && queueCost[(front - 1) & kRingMask] >= cost) --front;
      queuePosition[front & kRingMask] = j;
      queueCost[front & kRingMask] = cost;
      ++front;
      while (queuePosition[back & kRingMask] > i + longest) ++back;
      const std::uint64_t reference = queueCost[back & kRingMask] + kReferenceCost;
      if (reference < best) {
        best = reference;
        choice = static_cast<std::uint8_t>(queuePosition[back & kRingMask] - i);
      }
    } else {
      front = back;
    }
    ring[i & kRingMask] = best;
    lengths[i] = choice;
  }
  const std::uint64_t tokens = ring[0] & ((std::uint64_t{1} << kTokenBits) - 1);
  const std::uint64_t bits = ring[0] >> kTokenBits;
  const std::uint64_t references = (bits - cost::kLz77LiteralBits * tokens) /
                                   (cost::kLz77ReferenceBits - cost::kLz77LiteralBits);
  const std::size_t size = static_cast<std::size_t>(
      cost::StreamBytes(cost::Lz77DataBytes(tokens - references, references)));
  if (outputSize < size) return encode_detail::NoRoom(size);

  encode_detail::WriteStreamHeader(output, kTypeLz77, 0, inputSize);
  std::uint8_t* out = output + kStreamHeaderSize;
  std::uint8_t* flags = nullptr;
  unsigned tokenInGroup = cost::kLz77TokensPerGroup;
  for (std::size_t i = 0; i < inputSize;) {
    if (tokenInGroup == cost::kLz77TokensPerGroup) {
      flags = out++;
      *flags = 0;
      tokenInGroup = 0;
    }
    const std::size_t length = lengths[i];
    if (length == kLiteralChoice) {
      *out++ = input[i];
      ++i;
    } else {
      *flags = static_cast<std::uint8_t>(*flags | 0x80u >> tokenInGroup);
      const std::size_t code = displacements[i] - 1u;
      *out++ = static_cast<std::uint8_t>((length - kLz77MinLength) << kLengthShift |
                                         code >> kDisplacementHighShift);
      *out++ = static_cast<std::uint8_t>(code);
      i += length;
    }
    ++tokenInGroup;
  }
  static_assert(kLz77MaxLength < kRing);
  return {EncodeStatus::kOk, static_cast<std::size_t>(out - output)};
}

}  // namespace kvz
