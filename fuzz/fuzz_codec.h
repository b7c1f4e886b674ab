#pragma once

// What every codec target shares: the input's first bytes choose the
// declared length and the parameter, the rest is the codec data. The codec
// and its plain reference decode into outputs of exactly the room the codec
// asks for, so a write past it is caught by the sanitizer, and both must
// agree on the count and on every byte up to the end of the zero fill.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvz::fuzz {

using CodecFunction = std::uint32_t (*)(const std::uint8_t*, std::size_t, std::uint32_t,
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

inline std::size_t RoundUpTo4(std::size_t count) { return (count + 3) & ~std::size_t{3}; }

// Decodes with `codec` twice and with `reference` once, each into its own
// output of `room` bytes, checks that all three agree, and returns the count.
inline std::uint32_t DecodeAndCompare(const CodecInput& input, std::size_t room,
                                      CodecFunction codec, CodecFunction reference) {
  std::vector<std::uint8_t> first(room, 0xA5);
  std::vector<std::uint8_t> second(room, 0x5A);
  std::vector<std::uint8_t> expected(room, 0xA5);
  const std::uint32_t count = codec(input.data.data(), input.data.size(), input.declaredLength,
                                    first.data(), room, input.parameter);
  const std::uint32_t again = codec(input.data.data(), input.data.size(), input.declaredLength,
                                    second.data(), room, input.parameter);
  const std::uint32_t referenceCount =
      reference(input.data.data(), input.data.size(), input.declaredLength, expected.data(), room,
                input.parameter);
  Check(count == again && count == referenceCount);
  if (count != 0) {
    // The reference decides what the codec writes: the count, then its zero fill.
    const std::size_t written = std::min(RoundUpTo4(count), room);
    Check(std::memcmp(first.data(), expected.data(), written) == 0);
    Check(std::memcmp(first.data(), second.data(), count) == 0);
  }
  return count;
}

}  // namespace kvz::fuzz
