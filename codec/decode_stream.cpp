#include "codec/decode_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec/codecs.h"
#include "codec/unfilled.h"

namespace kvz {
namespace {

constexpr std::uint32_t kParameterMask = 0x0F;
constexpr unsigned kTypeShift = 4;
constexpr unsigned kLengthShift = 8;
// The difference filter takes header bits 0-1, times 8, as its element size.
constexpr std::uint8_t kDiffParameterMask = 0x03;
constexpr std::uint8_t kBitsPerByte = 8;

void EnsureRoom(ByteBuffer& buffer, std::size_t size) {
  if (buffer.size() < size && !buffer.Resize(size)) ExitOutOfMemory();
}

// Copies in 64-byte blocks of plain vector moves. For mid-sized copies
// glibc's memcpy takes `rep movsb`, which some processors run ten times
// slower when the destination lies a few bytes past the source modulo 64,
// as it often does for stored data, 4 bytes into its block.
void CopyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  constexpr std::size_t kBlock = 64;
  for (; size >= kBlock; size -= kBlock, to += kBlock, from += kBlock) {
    std::memcpy(to, from, kBlock);
  }
  std::memcpy(to, from, size);
}

// Room past the declared length that a codec without its zero fill needs.
std::size_t Overrun(std::uint8_t type) {
  switch (type) {
    case kTypeLz77:
      return kLz77MaxOverrun;
    case kTypeRunLength:
      return kRunLengthMaxOverrun;
    default:
      return 0;
  }
}

std::uint32_t RunCodec(const StreamHeader& header, const std::uint8_t* data, std::size_t dataSize,
                       std::uint8_t* output, std::size_t outputSize) {
  const std::uint32_t declared = header.declaredLength;
  switch (header.type) {
    case kTypeLz77:
      return DecodeLz77Unfilled(data, dataSize, declared, output, outputSize);
    case kTypeHuffman:
      return DecodeHuffman(data, dataSize, declared, output, outputSize, header.parameter);
    case kTypeRunLength:
      return DecodeRunLengthUnfilled(data, dataSize, declared, output, outputSize);
    case kTypeDiffFilter:
      return UnfilterDiffUnfilled(
          data, dataSize, declared, output, outputSize,
          static_cast<std::uint8_t>((header.parameter & kDiffParameterMask) * kBitsPerByte));
    default:
      return 0;
  }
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
    CopyBytes(destination.data(), data, declared);
    return declared;
  }

  // The codecs write no zero fill here, so decoding straight into the
  // destination leaves its bytes behind the count alone.
  const std::size_t room = std::size_t{declared} + Overrun(header.type);
  if (destination.size() >= room) {
    return RunCodec(header, data, dataSize, destination.data(), destination.size());
  }

  // Too small a destination: decode into a block of just the room, which
  // becomes the destination when the count does not fit.
  ByteBuffer work;
  if (!work.Allocate(room)) ExitOutOfMemory();
  const std::uint32_t count = RunCodec(header, data, dataSize, work.data(), work.size());
  if (count == 0) return 0;
  if (count <= destination.size()) {
    CopyBytes(destination.data(), work.data(), count);
  } else {
    destination = std::move(work);
  }
  return count;
}

}  // namespace kvz
