// The codecs that may write past the declared length (LZ77 and both builds
// of run-length) refuse an output short of their room, and a declared
// length that no header word holds, before they write anything.

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "codec/run_length_paths.h"
#include "tests/support/codec_harness.h"
#include "tests/support/encoders.h"
#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

using test::Bytes;
using test::FromHex;

constexpr std::size_t kLongest = std::size_t{kMaxDeclaredLength} + 1;  // 2^24

// 2^24 bytes of one value: a literal, then references of 18 and a last one
// of 9 that ends exactly at 2^24.
Bytes Lz77OfTheLongest() {
  test::Lz77Writer writer;
  writer.Literal(0x5A);
  std::size_t written = 1;
  for (; kLongest - written >= 18; written += 18) writer.Reference(18, 1);
  EXPECT_EQ(kLongest - written, 9u);
  writer.Reference(9, 1);
  return writer.data();
}

// The same in runs of 130 and a last one of 66.
Bytes RunLengthOfTheLongest() {
  Bytes input;
  std::size_t written = 0;
  for (; kLongest - written >= 130; written += 130) input.insert(input.end(), {0xFF, 0x5A});
  EXPECT_EQ(kLongest - written, 66u);
  input.insert(input.end(), {0x80 + 66 - 3, 0x5A});
  return input;
}

struct Codec {
  const char* name;
  test::CodecFunction decode;
  bool available;
  std::size_t overrun;
  Bytes threeBytes;  // codec data that decodes to 3 bytes
  Bytes (*longest)();
};

std::vector<Codec> Codecs() {
  return {
      {"LZ77", DecodeLz77, true, kLz77Overrun, FromHex("00 41 42 43"), Lz77OfTheLongest},
      {"run-length, portable", DecodeRunLengthPortable, true, kRunLengthOverrun, FromHex("80 41"),
       RunLengthOfTheLongest},
      {"run-length, wide", DecodeRunLengthWide, RunLengthWideMovesAvailable(), kRunLengthOverrun,
       FromHex("80 41"), RunLengthOfTheLongest},
  };
}

TEST(CodecRoom, TooSmallAnOutputIsRefusedWithoutWriting) {
  for (const Codec& codec : Codecs()) {
    if (!codec.available) continue;
    SCOPED_TRACE(codec.name);
    const std::size_t room = 3 + codec.overrun;
    const test::CodecRun small = test::RunCodec(codec.decode, codec.threeBytes, 3, room - 1);
    EXPECT_EQ(small.result, (DecodeResult{0, DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0,
                                          static_cast<std::uint32_t>(room)}));
    EXPECT_EQ(small.output, test::ExpectedOutput({}, room - 1));
    EXPECT_EQ(test::RunCodec(codec.decode, codec.threeBytes, 3, room).count, 3u);
  }
}

TEST(CodecRoom, LengthsBeyondAHeaderWordAreRefused) {
  for (const Codec& codec : Codecs()) {
    if (!codec.available) continue;
    SCOPED_TRACE(codec.name);
    const Bytes input = codec.longest();
    const std::size_t room = kLongest + codec.overrun;
    // The largest length a header word holds decodes (LZ77's last reference
    // running one byte past it); one more is refused.
    EXPECT_EQ(test::RunCodec(codec.decode, input, kMaxDeclaredLength, room).count, kLongest);
    EXPECT_EQ(test::RunCodec(codec.decode, input, kMaxDeclaredLength + 1, room).result.status,
              DecodeStatus::kNoRoom);
  }
}

}  // namespace
}  // namespace kvz
