#pragma once

// Where a verifying parse's output goes: positions only, counted from 0,
// with the bytes written below kKeptSize kept, so that references into them
// are honoured while they are being written. Each codec maps its own moves
// onto these.

#include <cstddef>
#include <cstdint>

#include "codec/verify_stream.h"

namespace kvz {

class KeptOutput {
 public:
  using Position = std::ptrdiff_t;
  static constexpr auto kKept = static_cast<Position>(kKeptSize);

  explicit KeptOutput(KeptBytes& kept) : kept_(kept) {}

  static constexpr Position start() { return 0; }

  // `size` bytes from `from` at `out`.
  void Copy(Position out, const std::uint8_t* from, std::size_t size) {
    if (out >= kKept) [[likely]]
      return;
    for (std::size_t i = 0; i < size && out < kKept; ++i, ++out) Keep(out, from[i]);
  }
  // `size` copies of `value` at `out`.
  void Fill(Position out, std::size_t size, std::uint8_t value) {
    if (out >= kKept) [[likely]]
      return;
    for (std::size_t i = 0; i < size && out < kKept; ++i, ++out) Keep(out, value);
  }
  // `size` bytes from `displacement` back (at most `out`), one at a time, so
  // that a byte may be one this copy has just written.
  void Repeat(Position out, std::size_t size, std::size_t displacement) {
    if (out >= kKept) [[likely]]
      return;
    for (std::size_t i = 0; i < size && out < kKept; ++i, ++out) {
      Keep(out, kept_[static_cast<std::size_t>(out) - displacement]);
    }
  }

 private:
  void Keep(Position at, std::uint8_t value) { kept_[static_cast<std::size_t>(at)] = value; }

  KeptBytes& kept_;
};

}  // namespace kvz
