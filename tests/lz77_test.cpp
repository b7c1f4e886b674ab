// The LZ77 decoder: tokens and groups, the stopping rule with its overrun,
// and every way a stream can stop, with where it stops.

#include <bit>

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "tests/support/codec_harness.h"
#include "tests/support/encoders.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/reference_codecs.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;
using test::Concat;
using test::FromHex;

Bytes Repeat(std::uint8_t byte, std::size_t times) { return Bytes(times, byte); }

test::CodecRun RunLz77(const Bytes& input, std::uint32_t declared, std::size_t outputSize) {
  return test::RunCodec(DecodeLz77, input, declared, outputSize);
}

using Vector = test::CodecVector;

TEST(Lz77Decode, DecodesTheReferenceVectors) {
  const Bytes eightLiterals = FromHex("00 41 42 43 44 45 46 47 48");
  const Vector vectors[] = {
      {FromHex("00 41 42 43"), 3, 3, FromHex("41 42 43"), 4, "three literals"},
      {FromHex("00 41 42"), 1, 1, FromHex("41"), 2, "stops after the first literal"},
      {FromHex("40 41 00 00"), 4, 4, FromHex("41 41 41 41"), 4, "displacement 1, length 3"},
      {FromHex("20 41 42 30 01"), 8, 8, FromHex("41 42 41 42 41 42 41 42"), 5,
       "displacement 2, length 6"},
      {FromHex("40 41 F0 00"), 2, 19, Repeat(0x41, 19), 4,
       "a reference of 18 runs 17 bytes past D"},
      {Concat(eightLiterals, FromHex("80 00 07 00 00")), 12, 12,
       FromHex("41 42 43 44 45 46 47 48 41 42 43 00"), 13,
       "second flag byte after eight tokens; displacement 8; last 00 a literal"},
      {Concat(eightLiterals, FromHex("80 10 03 00 00")), 12, 12,
       FromHex("41 42 43 44 45 46 47 48 45 46 47 48"), 12, "displacement 4, length 4"},
      {Concat(eightLiterals, FromHex("00 49 4A")), 9, 9, FromHex("41 42 43 44 45 46 47 48 49"), 11,
       "a literal in the second group"},
      {FromHex("10 41 42 43 00 02"), 6, 6, FromHex("41 42 43 41 42 43"), 6,
       "displacement equal to the length"},
  };
  for (const Vector& vector : vectors) {
    test::ExpectDecodes(DecodeLz77, vector, vector.declared + kLz77Overrun);
  }
}

TEST(Lz77Decode, StreamsThatStopSayWhyAndWhere) {
  using enum DecodeStatus;
  using enum DecodeItem;
  const Bytes eightLiterals = FromHex("00 41 42 43 44 45 46 47 48");
  const struct {
    Bytes input;
    std::uint32_t declared;
    DecodeResult expected;  // status, item, input offset, output offset, detail
    const char* note;
  } cases[] = {
      {FromHex("00 41 42 43"), 0, {0, kZeroLength, kNone, 0, 0, 0}, "declared length 0"},
      {{}, 1, {0, kTruncated, kFlagByte, 0, 0, 1}, "no flag byte"},
      {FromHex("00"), 1, {0, kTruncated, kLiteral, 1, 0, 1}, "no literal"},
      {FromHex("80"), 3, {0, kTruncated, kReference, 1, 0, 2}, "no reference"},
      {FromHex("80 00"), 3, {0, kTruncated, kReference, 1, 0, 1}, "reference without B2"},
      {Concat(eightLiterals, FromHex("00")),
       10,
       {0, kTruncated, kLiteral, 10, 8, 1},
       "second group without its token"},
      {FromHex("80 00 00"),
       3,
       {0, kBadReference, kReference, 1, 0, 1},
       "displacement 1 before anything was decoded"},
      {FromHex("40 41 00 01"),
       4,
       {0, kBadReference, kReference, 2, 1, 2},
       "displacement 2 after one byte"},
      {FromHex("40 41 0F FF"),
       4,
       {0, kBadReference, kReference, 2, 1, 4096},
       "displacement 4096 after one byte"},
      {Concat(FromHex("00 41 42 43 44 45 46 47 48 01 00 00 00 00 00 00 00 10 0F"), Bytes(40, 0)),
       1000,
       {0, kBadReference, kReference, 17, 15, 16},
       "far from both ends: displacement 16 after 15 bytes"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    EXPECT_EQ(RunLz77(entry.input, entry.declared, entry.declared + kLz77Overrun).result,
              entry.expected);
  }
}

TEST(Lz77Decode, ReferencesReachBackAsFarAsDecoded) {
  // Displacement 4096, the largest, from 4095 and from 4096 decoded bytes.
  for (std::size_t decoded : {4095u, 4096u}) {
    SCOPED_TRACE(decoded);
    const Bytes prefix = test::MakeImageLikeData(test::DataKind::kNoise, decoded);
    test::Lz77Writer writer;
    for (std::uint8_t byte : prefix) writer.Literal(byte);
    writer.Reference(3, 4096);
    const auto declared = static_cast<std::uint32_t>(decoded + 3);
    const test::CodecRun run = RunLz77(writer.data(), declared, declared + kLz77Overrun);
    if (decoded < 4096) {
      EXPECT_EQ(run.result.status, DecodeStatus::kBadReference);
      EXPECT_EQ(run.result.detail, 4096u);
      continue;
    }
    ASSERT_EQ(run.count, declared);
    EXPECT_EQ(Bytes(run.output.begin(), run.output.begin() + declared),
              Concat(prefix, Bytes(prefix.begin(), prefix.begin() + 3)));
  }
}

TEST(Lz77Decode, ShortDisplacementsRepeatTheirLastBytes) {
  // Far from the end, references of every length at displacements 1 to 7:
  // at the start, after a literal, and right after another reference.
  test::TestRandom random(11);
  test::Lz77Writer writer;
  Bytes expected;
  const auto literal = [&] {
    expected.push_back(random.Byte());
    writer.Literal(expected.back());
  };
  const auto reference = [&](std::size_t length, std::size_t displacement) {
    writer.Reference(length, displacement);
    for (std::size_t i = 0; i < length; ++i) {
      expected.push_back(expected[expected.size() - displacement]);
    }
  };
  literal();
  reference(4, 1);  // 1 byte decoded
  literal();
  literal();
  reference(18, 7);  // 7 bytes decoded
  for (std::size_t displacement = 1; displacement <= 7; ++displacement) {
    for (std::size_t length = 3; length <= 18; ++length) {
      literal();
      reference(length, displacement);
      reference(length, displacement);
    }
  }
  for (int i = 0; i < 200; ++i) literal();

  const auto declared = static_cast<std::uint32_t>(expected.size());
  test::ExpectFrameDecodes(
      Concat(test::StreamHeaderBytes(test::kLz77TypeByte, declared), writer.data()),
      DecodeStatus::kOk, expected);
}

TEST(Lz77Decode, ShortDisplacementsFarFromTheEndsRepeatTheirPattern) {
  // References of 9 to 18 bytes at displacements 3, 5, 6 and 7, far from
  // both ends of input and output, where whole chunks are copied: every chunk
  // after the first starts part-way into the repeated pattern.
  test::Lz77Writer writer;
  Bytes expected;
  test::TestRandom random(11);
  const auto literal = [&](std::uint8_t byte) {
    writer.Literal(byte);
    expected.push_back(byte);
  };
  for (int i = 0; i < 8; ++i) literal(random.Byte());
  for (std::size_t displacement : {3u, 5u, 6u, 7u}) {
    for (std::size_t length = 9; length <= 18; ++length) {
      writer.Reference(length, displacement);
      for (std::size_t i = 0; i < length; ++i) {
        expected.push_back(expected[expected.size() - displacement]);
      }
      literal(random.Byte());  // the next reference repeats another pattern
    }
  }
  for (int i = 0; i < 200; ++i) literal(random.Byte());  // keeps the end far away
  const auto declared = static_cast<std::uint32_t>(expected.size());
  const test::CodecRun run = RunLz77(writer.data(), declared, declared + kLz77Overrun);
  ASSERT_TRUE(run.result.ok()) << run.result;
  EXPECT_EQ(run.output, test::ExpectedOutput(expected, declared + kLz77Overrun));
}

TEST(Lz77RoundTrip, EveryLengthAndDisplacementsAcrossTheWindow) {
  // Noise followed by copies of its pieces: a copy of length L from d bytes
  // back, then a byte that ends the match.
  Bytes data = test::MakeImageLikeData(test::DataKind::kNoise, 4096, 7);
  const std::size_t displacements[] = {4096, 4095, 3000, 2048, 257, 256, 255, 100,
                                       33,   18,   17,   9,    8,   4,   3,   2};
  for (std::size_t length = 3; length <= 18; ++length) {
    const std::size_t displacement = displacements[length - 3];
    const std::size_t from = data.size() - displacement;
    for (std::size_t i = 0; i < length; ++i) data.push_back(data[from + i]);
    data.push_back(static_cast<std::uint8_t>(data[from + length] ^ 0xFF));
  }
  data.insert(data.end(), 40, 0x33);  // a run: displacement 1, overlapping

  test::Lz77Stats stats;
  const test::FrameRun run = test::DecodeThroughFrame(test::EncodeLz77(data, &stats));
  EXPECT_EQ(run.count, data.size());
  EXPECT_TRUE(run.bytes == data);
  for (std::size_t length = 3; length <= 18; ++length) EXPECT_TRUE(stats.lengths[length]) << length;
  for (std::size_t displacement : displacements) {
    EXPECT_TRUE(stats.displacements[displacement]) << displacement;
  }
  EXPECT_TRUE(stats.displacements[1]);
}

// Far from both ends, groups of every shape of flags, each after groups of
// literals: the references of each shape at a displacement near enough to
// repeat a pattern or farther, shorter or longer than a chunk, with the
// result and every byte of an exact-size output the plain decoder's; and
// each reference of each shape reaching before the output in turn, with the
// plain decoder's result.
TEST(Lz77Decode, EveryGroupShapeFarFromTheEndsAsThePlainDecoder) {
  struct Shape {
    std::size_t length;
    std::size_t displacement;
  };
  const Shape shapes[] = {{3, 1}, {8, 3}, {5, 2}, {9, 1}, {18, 3}, {4, 4}, {16, 8}, {18, 17}};
  constexpr std::size_t kTrailingLiterals = 200;
  constexpr std::size_t kTooFar = 4096;
  test::TestRandom random(23);
  for (unsigned flags = 0; flags <= 0xFF; ++flags) {
    const unsigned references = static_cast<unsigned>(std::popcount(flags));
    // bad == references: every reference reaches back no further than decoded.
    for (unsigned bad = 0; bad <= references; ++bad) {
      SCOPED_TRACE("flags " + std::to_string(flags) + ", reference " + std::to_string(bad) +
                   " too far");
      test::Lz77Writer writer;
      std::size_t decoded = 0;
      const auto literal = [&] {
        writer.Literal(random.Byte());
        ++decoded;
      };
      // Three groups of literals: more than any displacement of a shape.
      for (int i = 0; i < 24; ++i) literal();
      unsigned reference = 0;
      for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
        if ((flags & bit) == 0) {
          literal();
          continue;
        }
        const Shape& shape = shapes[(flags + reference) % std::size(shapes)];
        writer.Reference(shape.length, reference == bad ? kTooFar : shape.displacement);
        decoded += shape.length;
        ++reference;
      }
      for (std::size_t i = 0; i < kTrailingLiterals; ++i) literal();
      const auto declared = static_cast<std::uint32_t>(decoded);
      const std::size_t room = declared + kLz77Overrun;
      const test::CodecRun fast = RunLz77(writer.data(), declared, room);
      const test::CodecRun plain =
          test::RunCodec(test::ReferenceLz77, writer.data(), declared, room);
      ASSERT_EQ(fast.result, plain.result);
      if (bad == references) {
        ASSERT_TRUE(fast.output == plain.output);
      }
    }
  }
}

// Short streams, decoded wholly near the end of the output: literal runs of
// every length up to a group, cut by the declared length anywhere, and
// references of every length at displacements up to past a chunk, each
// moved exactly, with nothing written past the count into the room and no
// byte read past the input.
TEST(Lz77Decode, EveryTokenNearTheEnd) {
  test::TestRandom random(5);
  for (std::size_t literals = 1; literals <= 8; ++literals) {
    for (std::size_t declared = 1; declared <= literals; ++declared) {
      SCOPED_TRACE(std::to_string(literals) + " literals, " + std::to_string(declared) +
                   " declared");
      test::Lz77Writer writer;
      Bytes data;
      for (std::size_t i = 0; i < literals; ++i) {
        data.push_back(random.Byte());
        writer.Literal(data.back());
      }
      const std::size_t room = declared + kLz77Overrun;
      // The stream stops at the declared length: the literals behind it are never read.
      const Bytes input(writer.data().begin(),
                        writer.data().begin() + static_cast<std::ptrdiff_t>(1 + declared));
      const test::CodecRun run = RunLz77(input, static_cast<std::uint32_t>(declared), room);
      EXPECT_EQ(run.count, declared);
      EXPECT_TRUE(run.output ==
                  test::ExpectedOutput(Bytes(data.begin(), data.begin() + declared), room));
    }
  }
  for (std::size_t displacement = 1; displacement <= 20; ++displacement) {
    for (std::size_t length = 3; length <= 18; ++length) {
      SCOPED_TRACE(std::to_string(length) + " from " + std::to_string(displacement) + " back");
      test::Lz77Writer writer;
      Bytes data;
      for (std::size_t i = 0; i < displacement; ++i) {
        data.push_back(random.Byte());
        writer.Literal(data.back());
      }
      writer.Reference(length, displacement);
      for (std::size_t i = 0; i < length; ++i) data.push_back(data[data.size() - displacement]);
      const auto declared = static_cast<std::uint32_t>(displacement + 1);
      const std::size_t room = declared + kLz77Overrun;
      const test::CodecRun run = RunLz77(writer.data(), declared, room);
      EXPECT_EQ(run.count, data.size());
      EXPECT_TRUE(run.output == test::ExpectedOutput(data, room));
    }
  }
}

// The groups near the end of the output, where each token is tested but
// moves in whole chunks while the declared length leaves it room: for every
// declared length over a stream longer than that stretch, the result and
// every byte of an exact-size output are the plain decoder's; and for every
// cut of the input, so are the result and the bytes decoded before the stop.
TEST(Lz77Decode, NearTheEndAsThePlainDecoder) {
  test::TestRandom random(17);
  test::Lz77Writer writer;
  Bytes data;
  // Around every chunk size, each way the pattern of a short one repeats.
  const std::size_t displacements[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 40};
  while (data.size() < 400) {
    for (std::size_t literals = random.Below(10); literals > 0; --literals) {
      data.push_back(random.Byte());
      writer.Literal(data.back());
    }
    if (data.empty()) continue;
    const std::size_t displacement =
        std::min(displacements[random.Below(std::size(displacements))], data.size());
    const std::size_t length = 3 + random.Below(16);
    writer.Reference(length, displacement);
    for (std::size_t i = 0; i < length; ++i) data.push_back(data[data.size() - displacement]);
  }
  const Bytes& input = writer.data();
  for (std::size_t declared = 1; declared <= data.size(); ++declared) {
    SCOPED_TRACE(std::to_string(declared) + " declared");
    const std::size_t room = declared + kLz77Overrun;
    const auto length = static_cast<std::uint32_t>(declared);
    const test::CodecRun fast = RunLz77(input, length, room);
    const test::CodecRun plain = test::RunCodec(test::ReferenceLz77, input, length, room);
    ASSERT_EQ(fast.result, plain.result);
    ASSERT_TRUE(fast.output == plain.output);
  }
  const auto declared = static_cast<std::uint32_t>(data.size());
  for (std::size_t cut = 0; cut < input.size(); ++cut) {
    SCOPED_TRACE("input cut at " + std::to_string(cut));
    const Bytes prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::size_t room = declared + kLz77Overrun;
    const test::CodecRun fast = RunLz77(prefix, declared, room);
    const test::CodecRun plain = test::RunCodec(test::ReferenceLz77, prefix, declared, room);
    ASSERT_EQ(fast.result, plain.result);
    const auto decoded = static_cast<std::ptrdiff_t>(plain.result.outputOffset);
    ASSERT_TRUE(
        std::equal(fast.output.begin(), fast.output.begin() + decoded, plain.output.begin()));
  }
}

}  // namespace
}  // namespace kvz
