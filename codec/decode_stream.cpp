#include "codec/decode_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "codec/codecs.h"
#include "codec/little_endian.h"

namespace kvz {
namespace {

constexpr std::uint32_t kParameterMask = 0x0F;
constexpr unsigned kTypeShift = 4;
constexpr unsigned kLengthShift = 8;
constexpr std::size_t kTypeCount = 16;
// The difference filter takes header bits 0-1, times 8, as its element size;
// 8 selects 8-bit elements, any other value 16-bit ones.
constexpr std::uint8_t kDiffParameterMask = 0x03;
constexpr std::uint8_t kBitsPerByte = 8;
constexpr std::uint8_t kDiff8BitParameter = 1;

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

// Every codec behind one signature: codec data, declared length, output,
// and the header's parameter bits.
using Codec = DecodeResult (*)(const std::uint8_t* data, std::size_t dataSize,
                               std::uint32_t declaredLength, std::uint8_t* output,
                               std::size_t outputSize, std::uint8_t parameter);

DecodeResult Lz77(const std::uint8_t* data, std::size_t dataSize, std::uint32_t declaredLength,
                  std::uint8_t* output, std::size_t outputSize, std::uint8_t) {
  return DecodeLz77(data, dataSize, declaredLength, output, outputSize);
}

DecodeResult RunLength(const std::uint8_t* data, std::size_t dataSize, std::uint32_t declaredLength,
                       std::uint8_t* output, std::size_t outputSize, std::uint8_t) {
  return DecodeRunLength(data, dataSize, declaredLength, output, outputSize);
}

DecodeResult DiffFilter(const std::uint8_t* data, std::size_t dataSize,
                        std::uint32_t declaredLength, std::uint8_t* output, std::size_t outputSize,
                        std::uint8_t parameter) {
  const auto elementSize =
      static_cast<std::uint8_t>((parameter & kDiffParameterMask) * kBitsPerByte);
  return UnfilterDiff(data, dataSize, declaredLength, output, outputSize, elementSize);
}

// What the frame knows of each of the sixteen type values; a type without
// a codec is stored data.
struct StreamType {
  Codec decode = nullptr;
  std::size_t overrun = 0;  // bytes the codec may decode past the declared length
  // The most bytes one byte of its data decodes to.
  std::uint64_t mostPerInputByte = 1;
  const char* name = "stored";      // as a verdict line shows the type
  const char* dataName = "stored";  // as a sentence names its data
};

constexpr std::array<StreamType, kTypeCount> MakeStreamTypes() {
  std::array<StreamType, kTypeCount> types{};
  // A two-byte reference writes up to 18 bytes.
  types[kTypeLz77] = {Lz77, kLz77Overrun, 9, "lz77", "LZ77"};
  // Every symbol takes one bit of the bit stream at least, and is a byte at most.
  types[kTypeHuffman] = {DecodeHuffman, 0, 8, "huffman", "Huffman"};
  // A run's flag and value bytes write up to 130 bytes.
  types[kTypeRunLength] = {RunLength, kRunLengthOverrun, 65, "run-length", "run-length"};
  types[kTypeDiffFilter] = {DiffFilter, 0, 1, "difference", "difference-filter"};
  return types;
}

constexpr std::array<StreamType, kTypeCount> kStreamTypes = MakeStreamTypes();

constexpr std::uint64_t MostPerInputByte() {
  std::uint64_t most = 0;
  for (const StreamType& type : kStreamTypes) most = std::max(most, type.mostPerInputByte);
  return most;
}

}  // namespace

StreamHeader ParseStreamHeader(const std::uint8_t* bytes) {
  const std::uint32_t word = LoadLe32(bytes);
  StreamHeader header;
  header.parameter = static_cast<std::uint8_t>(word & kParameterMask);
  header.type = static_cast<std::uint8_t>((word >> kTypeShift) & kParameterMask);
  header.declaredLength = word >> kLengthShift;
  return header;
}

DecodeResult DecodeStream(std::span<const std::uint8_t> input, ByteBuffer& destination) {
  if (input.size() < kStreamHeaderSize) {
    return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kHeaderWord, 0, 0,
                         kStreamHeaderSize - input.size());
  }
  const StreamHeader header = ParseStreamHeader(input.data());
  const std::uint32_t declared = header.declaredLength;
  if (declared == 0)
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kHeaderWord, 0, 0, 0);

  const std::uint8_t* data = input.data() + kStreamHeaderSize;
  const std::size_t dataSize = input.size() - kStreamHeaderSize;
  const StreamType& type = kStreamTypes[header.type];

  if (type.decode == nullptr && dataSize < declared) {
    return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kStoredData, kStreamHeaderSize, 0,
                         declared - dataSize);
  }
  // The codecs write nothing behind their count, so decoding straight into
  // the destination leaves its bytes behind the count alone.
  const std::size_t room = StreamRoom(header);
  if (destination.size() < room && !destination.Allocate(room)) {
    return DecodeFailure(DecodeStatus::kOutOfMemory, DecodeItem::kNone, 0, 0, room);
  }
  if (type.decode == nullptr) {
    CopyBytes(destination.data(), data, declared);
    return {.count = declared};
  }

  DecodeResult result = type.decode(data, dataSize, declared, destination.data(),
                                    destination.size(), header.parameter);
  if (!result.ok()) {
    if (result.status == DecodeStatus::kZeroLength) {
      // A length without one whole element is what the header word declares.
      result.item = DecodeItem::kHeaderWord;
      result.inputOffset = 0;
    } else {
      result.inputOffset += kStreamHeaderSize;
    }
  }
  return result;
}

const char* StreamTypeName(std::uint8_t type) { return kStreamTypes[type & kParameterMask].name; }

const char* StreamDataName(std::uint8_t type) {
  return kStreamTypes[type & kParameterMask].dataName;
}

std::uint32_t StreamElementSize(const StreamHeader& header) {
  if (header.type != kTypeDiffFilter) return 1;
  return (header.parameter & kDiffParameterMask) == kDiff8BitParameter ? 1 : 2;
}

std::size_t StreamRoom(const StreamHeader& header) {
  return std::size_t{header.declaredLength} + kStreamTypes[header.type & kParameterMask].overrun;
}

std::uint64_t MostDecodedFrom(std::uint64_t streamSize) {
  static constexpr std::uint64_t kMostPerInputByte = MostPerInputByte();
  return streamSize * kMostPerInputByte;
}

std::uint32_t DecodeStream(std::uint32_t inputLength, const std::uint8_t* input,
                           ByteBuffer& destination) {
  return DecodeStream(std::span<const std::uint8_t>(input, inputLength), destination).count;
}

}  // namespace kvz
