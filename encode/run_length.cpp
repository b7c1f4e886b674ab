// The shortest block sequence is a shortest path over positions, found from
// the end backwards. From position i a literal block reaches any j up to
// 128 bytes on, at 1 + (j - i) bytes, and a run any j from 3 to 130 bytes on
// within the repeat that starts at i, at 2 bytes; each is the least cost
// over a window of j that slides one position per step, kept by a queue of
// the window's candidates in increasing cost (the window's minimum at its
// back).

#include <algorithm>

#include "encode/cost_model.h"
#include "encode/encode.h"
#include "encode/stream_writer.h"

namespace kvz {
namespace {

using cost::kLiteralBlockMaxLength;
using cost::kRunMaxLength;
using cost::kRunMinLength;
using encode_detail::WorkArray;

// A path's cost as one number: its bytes above, its blocks below.
constexpr unsigned kBlockBits = 25;  // more than the 24 bits of a position
constexpr std::uint64_t Cost(std::uint64_t bytes) { return bytes << kBlockBits | 1; }

// The costs of the positions after the current one, by position modulo a
// power of two above the longest block.
constexpr std::size_t kRing = 256;
constexpr std::size_t kRingMask = kRing - 1;
static_assert(kRunMaxLength < kRing && kLiteralBlockMaxLength < kRing);

constexpr std::uint8_t kRunFlag = 0x80;

// Positions j with their costs, entering at the front as the window moves
// back, leaving at the back; costs increase from back to front.
class WindowMinimum {
 public:
  void Clear() { front_ = back_ = 0; }
  void Push(std::size_t position, std::uint64_t cost) {
    while (front_ != back_ && cost_[(front_ - 1) & kRingMask] >= cost) --front_;
    position_[front_ & kRingMask] = position;
    cost_[front_ & kRingMask] = cost;
    ++front_;
  }
  void DropAfter(std::size_t last) {
    while (front_ != back_ && position_[back_ & kRingMask] > last) ++back_;
  }
  bool empty() const { return front_ == back_; }
  std::size_t position() const { return position_[back_ & kRingMask]; }
  std::uint64_t cost() const { return cost_[back_ & kRingMask]; }

 private:
  std::size_t position_[kRing] = {};
  std::uint64_t cost_[kRing] = {};
  std::size_t front_ = 0;  // one past the newest entry
  std::size_t back_ = 0;   // the oldest entry
};

}  // namespace

EncodeResult EncodeRunLength(const std::uint8_t* input, std::size_t inputSize, std::uint8_t* output,
                             std::size_t outputSize) {
  if (const EncodeResult check = encode_detail::CheckInput(inputSize); !check.ok()) return check;
  // Each position's best first block, as its flag byte.
  WorkArray<std::uint8_t> flags;
  if (!flags.Allocate(inputSize)) return encode_detail::OutOfMemory();

  std::uint64_t ring[kRing] = {};  // ring[inputSize] is the empty rest: 0
  WindowMinimum literals;          // cost(j) + j bytes, so a block's own length drops out
  WindowMinimum runs;              // cost(j)
  std::size_t repeatEnd = inputSize;
  for (std::size_t i = inputSize; i-- > 0;) {
    literals.Push(i + 1, ring[(i + 1) & kRingMask] + (std::uint64_t{i + 1} << kBlockBits));
    literals.DropAfter(i + kLiteralBlockMaxLength);
    std::uint64_t best = literals.cost() - (std::uint64_t{i} << kBlockBits) + Cost(1);
    std::uint8_t flag = static_cast<std::uint8_t>(literals.position() - i - 1);

    if (i + 1 < inputSize && input[i] != input[i + 1]) {
      repeatEnd = i + 1;
      runs.Clear();
    }
    if (repeatEnd - i >= kRunMinLength) {
      runs.Push(i + kRunMinLength, ring[(i + kRunMinLength) & kRingMask]);
      runs.DropAfter(i + kRunMaxLength);
      const std::uint64_t cost = runs.cost() + Cost(cost::kRunBytes);
      if (cost < best) {
        best = cost;
        flag = static_cast<std::uint8_t>(kRunFlag | (runs.position() - i - kRunMinLength));
      }
    }
    ring[i & kRingMask] = best;
    flags[i] = flag;
  }
  const std::size_t size = static_cast<std::size_t>(cost::StreamBytes(ring[0] >> kBlockBits));
  if (outputSize < size) return encode_detail::NoRoom(size);

  encode_detail::WriteStreamHeader(output, kTypeRunLength, 0, inputSize);
  std::uint8_t* out = output + kStreamHeaderSize;
  for (std::size_t i = 0; i < inputSize;) {
    const std::uint8_t flag = flags[i];
    *out++ = flag;
    if (flag & kRunFlag) {
      *out++ = input[i];
      i += (flag & ~kRunFlag) + kRunMinLength;
    } else {
      const std::size_t length = std::size_t{flag} + 1;
      std::copy_n(input + i, length, out);
      out += length;
      i += length;
    }
  }
  return {EncodeStatus::kOk, static_cast<std::size_t>(out - output)};
}

}  // namespace kvz
