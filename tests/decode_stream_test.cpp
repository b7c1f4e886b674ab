// The stream frame: header word, stored data, dispatch, and the invalid cases.

#include "codec/decode_stream.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

using test::Bytes;
using test::FromHex;

struct Decoded {
  std::uint32_t count;
  Bytes bytes;  // the first `count` bytes of the destination
};

Decoded Decode(const Bytes& stream, std::size_t destinationSize = 4096) {
  ByteBuffer destination;
  EXPECT_TRUE(destination.Allocate(destinationSize));
  const std::uint32_t count =
      DecodeStream(static_cast<std::uint32_t>(stream.size()), stream.data(), destination);
  return {count, Bytes(destination.data(), destination.data() + count)};
}

TEST(StreamHeader, SplitsParameterTypeAndLength) {
  const Bytes bytes = FromHex("87 03 02 01");
  const StreamHeader header = ParseStreamHeader(bytes.data());
  EXPECT_EQ(header.parameter, 7);
  EXPECT_EQ(header.type, 8);
  EXPECT_EQ(header.declaredLength, 0x010203u);
}

TEST(DecodeStream, StoredTypesCopyDeclaredBytes) {
  for (std::uint8_t typeByte : {0x00, 0x0F, 0x40, 0x50, 0x7F, 0x90, 0xF3, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(typeByte));
    Bytes stream = FromHex("00 03 00 00 41 42 43 44 45");  // two trailing bytes ignored
    stream[0] = typeByte;
    const Decoded decoded = Decode(stream);
    EXPECT_EQ(decoded.count, 3u);
    EXPECT_EQ(decoded.bytes, FromHex("41 42 43"));
  }
}

TEST(DecodeStream, StoredStreamHoldingAStreamYieldsItUnchanged) {
  const Bytes inner = FromHex("10 08 00 00 20 41 42 30 01");
  const Decoded decoded = Decode(test::StoredStream(inner));
  EXPECT_EQ(decoded.count, inner.size());
  EXPECT_EQ(decoded.bytes, inner);
}

TEST(DecodeStream, InvalidStreamsGiveZero) {
  const Bytes cases[] = {
      {},                               // no header word
      FromHex("00 03 00"),              // header word cut short
      FromHex("00 00 00 00 41 42"),     // declared length 0
      FromHex("00 04 00 00 41 42 43"),  // stored data one byte short
      FromHex("10 00 00 00 00 41"),     // LZ77 with length 0
      FromHex("30 00 00 00 80 41"),     // run-length with length 0
  };
  for (const Bytes& stream : cases) {
    SCOPED_TRACE(testing::PrintToString(stream));
    EXPECT_EQ(Decode(stream).count, 0u);
  }
}

TEST(DecodeStream, GrowsTheDestinationWhenTheCountNeedsIt) {
  Bytes payload(1000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  ByteBuffer destination;
  ASSERT_TRUE(destination.Allocate(10));
  const Bytes stream = test::StoredStream(payload);
  const std::uint32_t count =
      DecodeStream(static_cast<std::uint32_t>(stream.size()), stream.data(), destination);
  ASSERT_EQ(count, payload.size());
  ASSERT_GE(destination.size(), payload.size());
  EXPECT_EQ(Bytes(destination.data(), destination.data() + count), payload);
}

TEST(DecodeStream, LeavesTheDestinationBehindTheCountAlone) {
  ByteBuffer destination;
  ASSERT_TRUE(destination.Allocate(16));
  std::fill(destination.data(), destination.data() + 16, 0xEE);
  const Bytes stream = FromHex("00 03 00 00 41 42 43");
  ASSERT_EQ(DecodeStream(7, stream.data(), destination), 3u);
  for (std::size_t i = 3; i < 16; ++i) EXPECT_EQ(destination.data()[i], 0xEE) << i;
}

// Decodes a stream that declares 16 MiB under an address-space limit that
// leaves no room for its destination; exits with 0 when that is the result.
void DecodeUnderMemoryLimit() {
  const Bytes stream = FromHex("10 FF FF FF 00 41");
  ByteBuffer destination;
  if (!destination.Allocate(16)) std::exit(2);
  // Room for 8 MiB more than the process maps now, not for the 16 MiB needed.
  unsigned long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t bytes = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{8} << 20);
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_AS, &limit);
  const DecodeResult result = DecodeStream(stream, destination);
  const bool asExpected = result.status == DecodeStatus::kOutOfMemory &&
                          result.detail == kMaxDeclaredLength + kLz77Overrun &&
                          destination.size() == 16 && result.count == 0;
  std::exit(asExpected ? 0 : 3);
}

TEST(DecodeStream, RunningOutOfMemoryIsAResult) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
#endif
#endif
  EXPECT_EXIT(DecodeUnderMemoryLimit(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kvz
