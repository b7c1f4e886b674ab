/*
 * Runs decoders into buffers filled with kUntouched, so that a test sees both what was written and
 * what was left alone. Codec tests go through RunCodec with bare codec data and compare against
 * ExpectedOutput. Whole streams, header included, go through DecodeThroughFrame, on which the two
 * frame checks build.
 */
#include "tests/support/codec_harness.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "codec/decode_stream.h"

namespace kvz::test {

CodecRun RunCodec(const CodecFunction& codec, const Bytes& input, std::uint32_t declaredLength,
                  std::size_t outputSize) {
  // A fresh copy normally has no spare capacity behind its last byte, so AddressSanitizer can
  // catch a read past the input.
  const Bytes exactInput = input;
  CodecRun run;
  run.output.assign(outputSize, kUntouched);
  run.result = codec(exactInput.data(), exactInput.size(), declaredLength, run.output.data(),
                     run.output.size());
  run.count = run.result.count;
  return run;
}

Bytes ExpectedOutput(const Bytes& written, std::size_t outputSize) {
  Bytes expected = written;
  // Output longer than outputSize is not cut, so the comparison fails on the size instead of
  // passing on a prefix.
  expected.resize(std::max(outputSize, written.size()), kUntouched);
  return expected;
}

void ExpectDecodes(const CodecFunction& codec, const CodecVector& vector, std::size_t outputSize) {
  SCOPED_TRACE(vector.note);
  const CodecRun run = RunCodec(codec, vector.input, vector.declared, outputSize);
  EXPECT_EQ(run.count, vector.count);
  EXPECT_EQ(run.output, ExpectedOutput(vector.written, outputSize));

  // The needed bytes alone must give the same count, and one byte fewer must be truncated. For 02
  // 41 42 43 7F with needed 4, the 7F can go, but without the 43 the block is short. needed must
  // be at least 1.
  const Bytes needed(vector.input.begin(),
                     vector.input.begin() + static_cast<std::ptrdiff_t>(vector.needed));
  EXPECT_EQ(RunCodec(codec, needed, vector.declared, outputSize).count, vector.count);
  const Bytes short1(needed.begin(), needed.end() - 1);
  const DecodeResult cut = RunCodec(codec, short1, vector.declared, outputSize).result;
  EXPECT_EQ(cut.status, DecodeStatus::kTruncated);
  EXPECT_EQ(cut.count, 0u);
}

FrameRun DecodeThroughFrame(const Bytes& stream) {
  const std::size_t declared =
      stream.size() >= kStreamHeaderSize ? ParseStreamHeader(stream.data()).declaredLength : 0;
  // Room for the largest count any codec returns, plus a margin that must stay untouched.
  constexpr std::size_t kMargin = 16;
  ByteBuffer destination;
  if (!destination.Allocate(declared + kMaxCodecOverrun + kMargin)) {
    ADD_FAILURE() << "cannot allocate the destination";
    return {};
  }
  std::fill(destination.data(), destination.data() + destination.size(), kUntouched);
  const std::size_t roomBefore = destination.size();

  FrameRun run;
  run.result = DecodeStream(stream, destination);
  run.count = run.result.count;
  run.bytes.assign(destination.data(), destination.data() + run.count);
  if (destination.size() != roomBefore) {
    ADD_FAILURE() << "the destination was resized for a count of " << run.count;
    return run;
  }
  run.restUntouched =
      std::all_of(destination.data() + run.count, destination.data() + destination.size(),
                  [](std::uint8_t byte) { return byte == kUntouched; });
  return run;
}

void ExpectFrameDecodes(const Bytes& stream, DecodeStatus status, const Bytes& expected) {
  SCOPED_TRACE(testing::PrintToString(stream));
  const FrameRun run = DecodeThroughFrame(stream);
  EXPECT_EQ(run.result.status, status);
  // A failed decode may have written bytes before it stopped, so the rest of the buffer is not
  // checked.
  if (status != DecodeStatus::kOk) {
    EXPECT_EQ(run.count, 0u);
    return;
  }
  EXPECT_EQ(run.count, expected.size());
  EXPECT_EQ(run.bytes, expected);
  EXPECT_TRUE(run.restUntouched);
}

void ExpectEveryTruncationInvalid(const Bytes& stream) {
  // The stream must be one that decodes, with no spare byte at its end: a cut that removed only
  // unneeded bytes would still decode and fail the check. Cuts inside the header count too.
  ASSERT_NE(DecodeThroughFrame(stream).count, 0u);
  for (std::size_t cut = 0; cut < stream.size(); ++cut) {
    const Bytes truncated(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    const DecodeResult result = DecodeThroughFrame(truncated).result;
    EXPECT_EQ(result.status, DecodeStatus::kTruncated) << "cut at " << cut;
    EXPECT_EQ(result.count, 0u) << "cut at " << cut;
  }
}

}  // namespace kvz::test

namespace kvz {

// Stands in kvz, beside DecodeResult, so that gtest finds it by argument-dependent lookup and
// prints fields instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const DecodeResult& result) {
  return out << "{count " << result.count << ", status " << static_cast<int>(result.status)
             << ", item " << static_cast<int>(result.item) << ", input " << result.inputOffset
             << ", output " << result.outputOffset << ", detail " << result.detail << "}";
}

}  // namespace kvz
