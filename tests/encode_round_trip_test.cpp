// Every coder's stream decodes, through the stream frame, to exactly its input.

#include <string>

#include <gtest/gtest.h>

#include "codec/decode_stream.h"
#include "encode/encode.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;

// Runs the encoders on generated data and feeds their streams back through DecodeStream, comparing
// the bytes with the input. Encode and Decode turn a failure into an empty result, which cannot
// equal the non-empty inputs used here. Other tests check the refusal statuses, and that
// EncodeSmallest agrees with encoding by each type in turn and comparing sizes.
Bytes Encode(StreamType type, const Bytes& data, const EncodeOptions& options = {}) {
  Bytes out(EncodeRoom(data.size()));
  const EncodeResult result =
      EncodeAs(type, data.data(), data.size(), out.data(), out.size(), options);
  EXPECT_TRUE(result.ok()) << StreamTypeName(type) << ": status " << int(result.status);
  out.resize(result.ok() ? result.size : 0);
  return out;
}

Bytes Decode(const Bytes& stream) {
  ByteBuffer destination;
  const DecodeResult result = DecodeStream(stream, destination);
  // An empty result stands for any decoding failure, so callers must not pass streams whose
  // expected data is empty.
  if (!result.ok()) return {};
  return Bytes(destination.data(), destination.data() + result.count);
}

// Walks an LZ77 stream's tokens and gives the least displacement used (0: none).
std::size_t LeastDisplacement(const Bytes& stream) {
  std::size_t least = 0;
  std::size_t in = kStreamHeaderSize;
  std::size_t out = 0;
  const std::size_t declared = ParseStreamHeader(stream.data()).declaredLength;
  while (out < declared) {
    const unsigned flags = stream.at(in++);
    // The last group may hold fewer than eight tokens, so the declared length ends the walk inside
    // a group too; the flag bits left over describe nothing.
    for (unsigned bit = 0; bit < 8 && out < declared; ++bit) {
      if (flags & (0x80u >> bit)) {
        const unsigned b1 = stream.at(in);
        const unsigned b2 = stream.at(in + 1);
        in += 2;
        // The low nibble of the first byte and the whole second byte hold the displacement less 1,
        // the high nibble the length less 3. For 21 03 that is 0x103 + 1 = 260 back and 2 + 3 = 5
        // bytes.
        const std::size_t displacement = ((b1 & 0x0Fu) << 8 | b2) + 1;
        if (least == 0 || displacement < least) least = displacement;
        out += (b1 >> 4) + 3;
      } else {
        ++in;
        ++out;
      }
    }
  }
  return least;
}

TEST(EncodeRoundTrip, EveryTypeOnEveryKindOfData) {
  for (const test::DataKind kind : test::kAllDataKinds) {
    for (const std::size_t size : {1, 2, 3, 4, 17, 100, 4097, 70000}) {
      const Bytes data = test::MakeImageLikeData(kind, size, static_cast<std::uint32_t>(size));
      for (const StreamType type : kAllStreamTypes) {
        // 16-bit differences need whole pairs of bytes; the encoder refuses an odd length with
        // kOddLength, which would fail the check in Encode.
        if (type == StreamType::kDiff16 && size % 2 != 0) continue;
        for (const bool vramSafe : {false, true}) {
          const Bytes stream = Encode(type, data, {vramSafe});
          EXPECT_EQ(Decode(stream), data)
              << StreamTypeName(type) << " on " << test::DataKindName(kind) << ", " << size
              << " bytes" << (vramSafe ? ", vram-safe" : "");
          if (type == StreamType::kLz77 && vramSafe) {
            // Not "at least 2", because 0 is a valid answer: a stream of literals alone, as for
            // one byte of data, has no displacement.
            EXPECT_NE(LeastDisplacement(stream), 1u);
          }
        }
      }
    }
  }
}

TEST(EncodeRoundTrip, RefusesWhatNoStreamHolds) {
  // The odd length is deliberate: it makes kDiff16 refuse this input, while the other types encode
  // it.
  const Bytes data = test::MakeImageLikeData(test::DataKind::kTiles, 301);
  Bytes out(EncodeRoom(data.size()));
  for (const StreamType type : kAllStreamTypes) {
    // The empty input is reported first even by kDiff16.
    EXPECT_EQ(EncodeAs(type, data.data(), 0, out.data(), out.size()).status,
              EncodeStatus::kEmptyInput)
        << StreamTypeName(type);
    if (type == StreamType::kDiff16) {
      EXPECT_EQ(EncodeAs(type, data.data(), data.size(), out.data(), out.size()).status,
                EncodeStatus::kOddLength);
      continue;
    }
    // One byte short of the stream: refused with the room it needs.
    const EncodeResult whole = EncodeAs(type, data.data(), data.size(), out.data(), out.size());
    ASSERT_TRUE(whole.ok());
    const EncodeResult shortRoom =
        EncodeAs(type, data.data(), data.size(), out.data(), whole.size - 1);
    EXPECT_EQ(shortRoom.status, EncodeStatus::kNoRoom) << StreamTypeName(type);
    EXPECT_EQ(shortRoom.size, whole.size) << StreamTypeName(type);
  }
  // The room of 16 bytes is far too small as well, so this also requires the length limit to be
  // reported ahead of kNoRoom.
  const Bytes tooLong(kMaxDeclaredLength + 1, 0);
  Bytes room(16);
  EXPECT_EQ(EncodeStored(tooLong.data(), tooLong.size(), room.data(), room.size()).status,
            EncodeStatus::kTooLong);
  EXPECT_EQ(EncodeSmallest(tooLong.data(), tooLong.size(), room.data(), room.size()).result.status,
            EncodeStatus::kTooLong);
}

TEST(EncodeRoundTrip, SmallestKeepsTheSmallestAndTheFasterOfEqualOnes) {
  for (const test::DataKind kind : test::kAllDataKinds) {
    for (const std::size_t size : {1, 64, 5000, 40001}) {
      const Bytes data = test::MakeImageLikeData(kind, size);
      for (const bool vramSafe : {false, true}) {
        Bytes out(EncodeRoom(data.size()));
        const SmallestResult smallest =
            EncodeSmallest(data.data(), data.size(), out.data(), out.size(), {vramSafe});
        // The size may be used for the resize only after success, since a kNoRoom result carries
        // the room needed instead of bytes written.
        ASSERT_TRUE(smallest.result.ok());
        out.resize(smallest.result.size);
        EXPECT_EQ(Decode(out), data);
        // The first type, in decoding-speed order, of the least size.
        std::size_t least = 0;
        StreamType expected = StreamType::kStored;
        for (const StreamType type : kTypesByDecodeSpeed) {
          if (type == StreamType::kDiff16 && size % 2 != 0) continue;
          const std::size_t bytes = Encode(type, data, {vramSafe}).size();
          // The strict comparison keeps the earlier type on a tie, and kTypesByDecodeSpeed puts
          // faster types first. A least of 0 means that no type has been measured yet.
          if (least == 0 || bytes < least) {
            least = bytes;
            expected = type;
          }
        }
        EXPECT_EQ(smallest.result.size, least) << test::DataKindName(kind) << " " << size;
        EXPECT_EQ(smallest.type, expected) << test::DataKindName(kind) << " " << size;
      }
    }
  }
  // Noise does not shrink: stored data, as long as a difference stream and faster.
  const Bytes noise = test::MakeImageLikeData(test::DataKind::kNoise, 2000);
  Bytes out(EncodeRoom(noise.size()));
  EXPECT_EQ(EncodeSmallest(noise.data(), noise.size(), out.data(), out.size()).type,
            StreamType::kStored);
}

}  // namespace
}  // namespace kvz
