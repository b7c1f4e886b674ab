#pragma once

// Runs a codec or the whole frame on a prefilled output, so tests can assert
// every byte written and that nothing past it was touched.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>

#include "codec/decode_result.h"
#include "tests/support/kvz_builder.h"

namespace kvz::test {

// What outputs hold before decoding; a byte still equal to it was not written.
inline constexpr std::uint8_t kUntouched = 0xEE;

using CodecFunction = std::function<DecodeResult(const std::uint8_t* input, std::size_t inputSize,
                                                 std::uint32_t declaredLength, std::uint8_t* output,
                                                 std::size_t outputSize)>;

struct CodecRun {
  DecodeResult result;
  std::uint32_t count = 0;  // result.count
  Bytes output;             // the whole output, kUntouched where nothing was written
};

// Calls `codec` with an exact-size copy of `input` (so a sanitizer sees any
// read past it) and an output of `outputSize` bytes prefilled with kUntouched.
CodecRun RunCodec(const CodecFunction& codec, const Bytes& input, std::uint32_t declaredLength,
                  std::size_t outputSize);

// `written` followed by kUntouched up to `outputSize` bytes.
Bytes ExpectedOutput(const Bytes& written, std::size_t outputSize);

// One decoding case of a codec's table.
struct CodecVector {
  Bytes input;
  std::uint32_t declared;
  std::uint32_t count;
  Bytes written;       // every byte written: the decoded bytes
  std::size_t needed;  // input bytes that decoding reads
  const char* note;
};

// Checks the count and every byte written into an output of `outputSize`
// bytes, and that decoding reads exactly `needed` input bytes: it succeeds
// with no more and stops as truncated with one less.
void ExpectDecodes(const CodecFunction& codec, const CodecVector& vector, std::size_t outputSize);

struct FrameRun {
  DecodeResult result;
  std::uint32_t count = 0;    // result.count
  Bytes bytes;                // the first `count` bytes of the destination
  bool restUntouched = true;  // the destination behind the count kept kUntouched
};

// Decodes `stream` with DecodeStream into a destination prefilled with
// kUntouched that has room for the declared length and every codec's overrun.
FrameRun DecodeThroughFrame(const Bytes& stream);

// `stream` decodes through the frame to exactly `expected`, leaving the
// destination behind the count untouched; or, for any other `status`, stops
// with that status and a count of 0.
void ExpectFrameDecodes(const Bytes& stream, DecodeStatus status, const Bytes& expected);

// `stream` decodes through the frame, and every proper prefix of it is
// truncated.
void ExpectEveryTruncationInvalid(const Bytes& stream);

}  // namespace kvz::test

namespace kvz {
// Results print as their fields, for assertions (in the results' namespace,
// where gtest's lookup finds it).
std::ostream& operator<<(std::ostream& out, const DecodeResult& result);
}  // namespace kvz
