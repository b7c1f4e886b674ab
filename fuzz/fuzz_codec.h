#pragma once

// What every codec target shares: the input's first bytes choose the
// declared length and the parameter, the rest is the codec data. The codec
// and its plain reference decode into outputs of exactly the room the codec
// asks for, so a write past it is caught by the sanitizer, and both must
// agree on the whole result (count, or reason and offsets) and on every byte
// of the count; a stream that decodes leaves the output behind it untouched.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/decode_result.h"

namespace kvz::fuzz {

using CodecFunction = DecodeResult (*)(const std::uint8_t*, std::size_t, std::uint32_t,
                                       std::uint8_t*, std::size_t, std::uint8_t);

struct CodecInput {
  std::uint32_t declaredLength = 0;
  std::uint8_t parameter = 0;
  std::vector<std::uint8_t> data;  // sized exactly, so a read past it is caught
};

// Bytes 0-1: declared length (little-endian; short lengths keep runs fast);
// byte 2: parameter; the rest: the codec data.
inline bool SplitCodecInput(const std::uint8_t* bytes, std::size_t size, CodecInput& input) {
  if (size < 3) return false;
  input.declaredLength = static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8);
  input.parameter = bytes[2];
  input.data.assign(bytes + 3, bytes + size);
  return true;
}

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// Decodes with `codec` twice and with `reference` once, each into its own
// output of `room` bytes, checks that all three agree, and returns the result.
inline DecodeResult DecodeAndCompare(const CodecInput& input, std::size_t room, CodecFunction codec,
                                     CodecFunction reference) {
  constexpr std::uint8_t kFill = 0xA5;
  std::vector<std::uint8_t> first(room, kFill);
  std::vector<std::uint8_t> second(room, 0x5A);
  std::vector<std::uint8_t> expected(room, kFill);
  const DecodeResult result = codec(input.data.data(), input.data.size(), input.declaredLength,
                                    first.data(), room, input.parameter);
  const DecodeResult again = codec(input.data.data(), input.data.size(), input.declaredLength,
                                   second.data(), room, input.parameter);
  const DecodeResult referenceResult =
      reference(input.data.data(), input.data.size(), input.declaredLength, expected.data(), room,
                input.parameter);
  Check(result == again && result == referenceResult);
  Check(result.ok() == (result.count != 0));
  if (result.ok()) {
    Check(std::memcmp(first.data(), expected.data(), result.count) == 0);
    Check(std::memcmp(first.data(), second.data(), result.count) == 0);
    Check(std::all_of(first.begin() + result.count, first.end(),
                      [](std::uint8_t byte) { return byte == kFill; }));
  }
  return result;
}

// One byte less than the room is refused before anything is written (a
// declared length of 0 needs no room and is refused as such).
inline void CheckRefusesTooLittleRoom(const CodecInput& input, std::size_t room,
                                      CodecFunction codec) {
  if (room == 0) return;
  constexpr std::uint8_t kFill = 0x5A;
  std::vector<std::uint8_t> small(room - 1, kFill);
  const DecodeResult result = codec(input.data.data(), input.data.size(), input.declaredLength,
                                    small.data(), small.size(), input.parameter);
  Check(result.status == DecodeStatus::kNoRoom || result.status == DecodeStatus::kZeroLength);
  Check(std::all_of(small.begin(), small.end(), [](std::uint8_t byte) { return byte == kFill; }));
}

}  // namespace kvz::fuzz
