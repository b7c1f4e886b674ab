#include "codec/decode_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/codecs.h"

namespace kvz {
namespace {

constexpr std::uint32_t kParameterMask = 0x0F;
constexpr unsigned kTypeShift = 4;
constexpr unsigned kLengthShift = 8;
// The difference filter takes header bits 0-1, times 8, as its element size.
constexpr std::uint8_t kDiffParameterMask = 0x03;
constexpr std::uint8_t kBitsPerByte = 8;

// Work buffers start at 3 x the input length + 512 bytes and grow to
// 3 x the declared length + 512 when the stream declares more.
constexpr std::uint64_t kWorkFactor = 3;
constexpr std::uint64_t kWorkExtra = 512;

void EnsureRoom(ByteBuffer& buffer, std::size_t size) {
  if (buffer.size() < size && !buffer.Resize(size)) ExitOutOfMemory();
}

}  // namespace

StreamHeader ParseStreamHeader(const std::uint8_t* bytes) {
  const std::uint32_t word = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  StreamHeader header;
  header.parameter = static_cast<std::uint8_t>(word & kParameterMask);
  header.type = static_cast<std::uint8_t>((word >> kTypeShift) & kParameterMask);
  header.declaredLength = word >> kLengthShift;
  return header;
}

void ExitOutOfMemory() {
  std::fputs("Error: Memory is not enough.\n", stderr);
  std::exit(1);
}

std::uint32_t DecodeStream(std::uint32_t inputLength, const std::uint8_t* input,
                           ByteBuffer& destination) {
  if (inputLength < kStreamHeaderSize) return 0;
  const StreamHeader header = ParseStreamHeader(input);
  const std::uint32_t declared = header.declaredLength;
  if (declared == 0) return 0;

  const std::uint8_t* data = input + kStreamHeaderSize;
  const std::size_t dataSize = inputLength - kStreamHeaderSize;

  const bool stored = header.type != kTypeLz77 && header.type != kTypeHuffman &&
                      header.type != kTypeRunLength && header.type != kTypeDiffFilter;
  if (stored) {
    if (dataSize < declared) return 0;
    EnsureRoom(destination, declared);
    std::memcpy(destination.data(), data, declared);
    return declared;
  }

  std::uint64_t workSize = kWorkFactor * inputLength + kWorkExtra;
  if (declared > workSize) workSize = kWorkFactor * declared + kWorkExtra;
  // Every codec may write a little past the declared length; the work buffer
  // holds all of it, so the zero fill never reaches the destination.
  workSize = std::max<std::uint64_t>(workSize, std::uint64_t{declared} + kCodecSlack);

  ByteBuffer work;
  if (!work.Allocate(static_cast<std::size_t>(workSize))) ExitOutOfMemory();

  std::uint32_t count = 0;
  switch (header.type) {
    case kTypeLz77:
      count = DecodeLz77(data, dataSize, declared, work.data(), work.size());
      break;
    case kTypeHuffman:
      count = DecodeHuffman(data, dataSize, declared, work.data(), work.size(),
                            header.parameter);
      break;
    case kTypeRunLength:
      count = DecodeRunLength(data, dataSize, declared, work.data(), work.size());
      break;
    case kTypeDiffFilter:
      count = UnfilterDiff(data, dataSize, declared, work.data(), work.size(),
                           static_cast<std::uint8_t>((header.parameter & kDiffParameterMask) *
                                                     kBitsPerByte));
      break;
    default:
      break;
  }
  if (count == 0) return 0;
  EnsureRoom(destination, count);
  std::memcpy(destination.data(), work.data(), count);
  return count;
}

}  // namespace kvz
