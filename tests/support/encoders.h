#pragma once

// Encoders that write whole streams (header word included) in the formats as
// the decoders read them, for round trips and hand-made streams. Each stream
// declares the input's size; sizes above the 24 bits a header word holds are
// a test failure.

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "tests/support/kvz_builder.h"

namespace kvz::test {

inline constexpr std::uint8_t kStoredTypeByte = 0x00;
inline constexpr std::uint8_t kLz77TypeByte = 0x10;
inline constexpr std::uint8_t kRunLengthTypeByte = 0x30;
inline constexpr std::uint8_t kDiff8TypeByte = 0x81;
inline constexpr std::uint8_t kDiff16TypeByte = 0x82;

inline constexpr std::size_t kLz77MinLength = 3;
inline constexpr std::size_t kLz77MaxLength = 18;
inline constexpr std::size_t kLz77MaxDisplacement = 4096;
inline constexpr std::size_t kRunMinLength = 3;
inline constexpr std::size_t kRunMaxLength = 130;
inline constexpr std::size_t kLiteralBlockMaxLength = 128;

Bytes EncodeStored(const Bytes& data, std::uint8_t typeByte = kStoredTypeByte);

// Writes LZ77 codec data token by token, opening a group with its flag byte
// before every eighth token; for hand-made streams, valid or not.
class Lz77Writer {
 public:
  void Literal(std::uint8_t byte);
  // Length 3 to 18 and displacement 1 to 4096; anything else is a test failure.
  void Reference(std::size_t length, std::size_t displacement);
  const Bytes& data() const { return data_; }  // codec data, no header word

 private:
  void OpenToken(bool reference);

  Bytes data_;
  std::size_t flagIndex_ = 0;
  unsigned tokensInGroup_ = kTokensPerGroup;
  static constexpr unsigned kTokensPerGroup = 8;
};

// What a greedy LZ77 encoding used, so tests can show its coverage.
struct Lz77Stats {
  std::size_t literals = 0;
  std::bitset<kLz77MaxLength + 1> lengths;              // bit L: a reference of length L
  std::bitset<kLz77MaxDisplacement + 1> displacements;  // bit d: a reference reaching d back
};

// Greedy matcher over a 4,096-byte window with a short hash chain: at each
// position it takes the longest match of 3 to 18 bytes it finds (overlapping
// the position when the data repeats) or else a literal. No reference runs
// past the end of the data, so the stream decodes to exactly `data`.
Bytes EncodeLz77(const Bytes& data, Lz77Stats* stats = nullptr,
                 std::uint8_t typeByte = kLz77TypeByte);

struct RunLengthStats {
  std::bitset<kRunMaxLength + 1> runLengths;
  std::bitset<kLiteralBlockMaxLength + 1> literalLengths;
};

// Repeats of 3 bytes or more become runs of 3 to 130 (a longer repeat is
// split); everything else goes into literal blocks of 1 to 128 bytes.
Bytes EncodeRunLength(const Bytes& data, RunLengthStats* stats = nullptr,
                      std::uint8_t typeByte = kRunLengthTypeByte);

// 8-bit differences: byte 0 as it is, then each byte minus the one before.
Bytes EncodeDiff8(const Bytes& data, std::uint8_t typeByte = kDiff8TypeByte);

// 16-bit little-endian differences. An odd-length input still declares its
// odd length, as such a stream would: its last byte follows the elements as
// it is, where no decoder reads it, so the stream decodes to all bytes but
// that last one.
Bytes EncodeDiff16(const Bytes& data, std::uint8_t typeByte = kDiff16TypeByte);

}  // namespace kvz::test
