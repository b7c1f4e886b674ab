#include "tests/support/codec_harness.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "codec/decode_stream.h"

namespace kvz::test {

CodecRun RunCodec(const CodecFunction& codec, const Bytes& input, std::uint32_t declaredLength,
                  std::size_t outputSize) {
  const Bytes exactInput = input;
  CodecRun run;
  run.output.assign(outputSize, kUntouched);
  run.count = codec(exactInput.data(), exactInput.size(), declaredLength, run.output.data(),
                    run.output.size());
  return run;
}

Bytes ExpectedOutput(const Bytes& written, std::size_t outputSize) {
  Bytes expected = written;
  expected.resize(std::max(outputSize, written.size()), kUntouched);
  return expected;
}

FrameRun DecodeThroughFrame(const Bytes& stream) {
  const std::size_t declared =
      stream.size() >= kStreamHeaderSize ? ParseStreamHeader(stream.data()).declaredLength : 0;
  // Room for the largest count any codec returns, plus a margin that must stay untouched.
  constexpr std::size_t kMargin = 16;
  ByteBuffer destination;
  if (!destination.Allocate(declared + kCodecSlack + kMargin)) {
    ADD_FAILURE() << "cannot allocate the destination";
    return {};
  }
  std::fill(destination.data(), destination.data() + destination.size(), kUntouched);
  const std::size_t roomBefore = destination.size();

  FrameRun run;
  run.count = DecodeStream(static_cast<std::uint32_t>(stream.size()), stream.data(), destination);
  run.bytes.assign(destination.data(), destination.data() + run.count);
  if (destination.size() != roomBefore) {
    ADD_FAILURE() << "the destination was resized for a count of " << run.count;
    return run;
  }
  run.restUntouched = std::all_of(destination.data() + run.count,
                                  destination.data() + destination.size(),
                                  [](std::uint8_t byte) { return byte == kUntouched; });
  return run;
}

}  // namespace kvz::test
