#include "codec/decode_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "codec/codec_input.h"
#include "codec/codecs.h"
#include "codec/little_endian.h"
#include "codec/verify_codecs.h"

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

std::uint8_t DiffElementSize(std::uint8_t parameter) {
  return static_cast<std::uint8_t>((parameter & kDiffParameterMask) * kBitsPerByte);
}

DecodeResult DiffFilter(const std::uint8_t* data, std::size_t dataSize,
                        std::uint32_t declaredLength, std::uint8_t* output, std::size_t outputSize,
                        std::uint8_t parameter) {
  return UnfilterDiff(data, dataSize, declaredLength, output, outputSize,
                      DiffElementSize(parameter));
}

// The verifying forms behind one signature too.
// Only Huffman streams are verified in ranges.
using Verifier = DecodeResult (*)(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept,
                                  std::uint8_t parameter, RangeSplit* split);

DecodeResult VerifyLz77Stream(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept,
                              std::uint8_t, RangeSplit*) {
  return VerifyLz77(input, declaredLength, kept);
}

DecodeResult VerifyRunLengthStream(InputWindow& input, std::uint32_t declaredLength,
                                   KeptBytes& kept, std::uint8_t, RangeSplit*) {
  return VerifyRunLength(input, declaredLength, kept);
}

DecodeResult VerifyDiffStream(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept,
                              std::uint8_t parameter, RangeSplit*) {
  return VerifyDiff(input, declaredLength, kept, DiffElementSize(parameter));
}

// What the frame knows of each of the sixteen type values; a type without
// a codec is stored data.
struct StreamType {
  Codec decode = nullptr;
  Verifier verify = nullptr;
  std::size_t overrun = 0;  // bytes the codec may decode past the declared length
  // The most bytes one byte of its data decodes to.
  std::uint64_t mostPerInputByte = 1;
  const char* name = "stored";      // as a verdict line shows the type
  const char* dataName = "stored";  // as a sentence names its data
};

constexpr std::array<StreamType, kTypeCount> MakeStreamTypes() {
  std::array<StreamType, kTypeCount> types{};
  // A two-byte reference writes up to 18 bytes.
  types[kTypeLz77] = {Lz77, VerifyLz77Stream, kLz77Overrun, 9, "lz77", "LZ77"};
  // Every symbol takes one bit of the bit stream at least, and is a byte at most.
  types[kTypeHuffman] = {DecodeHuffman, VerifyHuffman, 0, 8, "huffman", "Huffman"};
  // A run's flag and value bytes write up to 130 bytes.
  types[kTypeRunLength] = {RunLength, VerifyRunLengthStream, kRunLengthOverrun,
                           65,        "run-length",          "run-length"};
  types[kTypeDiffFilter] = {DiffFilter, VerifyDiffStream, 0, 1, "difference", "difference-filter"};
  return types;
}

constexpr std::array<StreamType, kTypeCount> kStreamTypes = MakeStreamTypes();

constexpr std::uint64_t MostPerInputByte() {
  std::uint64_t most = 0;
  for (const StreamType& type : kStreamTypes) most = std::max(most, type.mostPerInputByte);
  return most;
}

// A codec's result as the frame gives it: offsets from the start of the stream.
DecodeResult FromCodec(DecodeResult result) {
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

// The frame's own stops, before any codec runs: a stream shorter than its
// header word, a declared length of 0, stored data cut short.
bool StopsInFrame(std::size_t inputSize, const StreamHeader& header, DecodeResult& result) {
  if (inputSize < kStreamHeaderSize) {
    result = DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kHeaderWord, 0, 0,
                           kStreamHeaderSize - inputSize);
    return true;
  }
  if (header.declaredLength == 0) {
    result = DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kHeaderWord, 0, 0, 0);
    return true;
  }
  const std::size_t dataSize = inputSize - kStreamHeaderSize;
  if (kStreamTypes[header.type].decode == nullptr && dataSize < header.declaredLength) {
    result = DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kStoredData, kStreamHeaderSize, 0,
                           header.declaredLength - dataSize);
    return true;
  }
  return false;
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
  StreamHeader header;
  if (input.size() >= kStreamHeaderSize) header = ParseStreamHeader(input.data());
  DecodeResult stop;
  if (StopsInFrame(input.size(), header, stop)) return stop;
  const std::uint32_t declared = header.declaredLength;
  const std::uint8_t* data = input.data() + kStreamHeaderSize;
  const std::size_t dataSize = input.size() - kStreamHeaderSize;
  const StreamType& type = kStreamTypes[header.type];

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
  return FromCodec(type.decode(data, dataSize, declared, destination.data(), destination.size(),
                               header.parameter));
}

namespace {

DecodeResult VerifyAnyStream(StreamReader& reader, std::size_t streamSize, std::size_t pieceSize,
                             ByteBuffer& window, KeptBytes& kept, RangeSplit* split) {
  if (pieceSize == 0) pieceSize = 1;
  const std::size_t capacity = InputWindow::Capacity(pieceSize);
  if (window.size() < capacity && !window.Allocate(capacity)) {
    return DecodeFailure(DecodeStatus::kOutOfMemory, DecodeItem::kNone, 0, 0, capacity);
  }
  InputWindow input(reader, streamSize, window.data(), pieceSize);
  StreamHeader header;
  if (streamSize >= kStreamHeaderSize) {
    input.Start();
    header = ParseStreamHeader(input.begin());
  }
  DecodeResult stop;
  if (StopsInFrame(streamSize, header, stop)) return stop;
  input.SetOrigin(input.begin() + kStreamHeaderSize);
  const StreamType& type = kStreamTypes[header.type];
  if (type.verify == nullptr) {
    // Stored data: the window holds its first bytes.
    const std::size_t keep = header.declaredLength < kKeptSize ? header.declaredLength : kKeptSize;
    std::memcpy(kept.data(), input.begin(), keep);
    return {.count = header.declaredLength};
  }
  return FromCodec(type.verify(input, header.declaredLength, kept, header.parameter, split));
}

// A stream held in memory, handed out in pieces, in order or by offset.
class MemoryReader final : public StreamReader, public RangeReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t Read(std::uint8_t* to, std::size_t size) override {
    const std::size_t got = ReadAt(to, size, taken_);
    taken_ += got;
    return got;
  }
  std::size_t ReadAt(std::uint8_t* to, std::size_t size, std::size_t offset) override {
    if (offset >= bytes_.size()) return 0;
    if (size > bytes_.size() - offset) size = bytes_.size() - offset;
    std::memcpy(to, bytes_.data() + offset, size);
    return size;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t taken_ = 0;
};

}  // namespace

DecodeResult VerifyStream(StreamReader& reader, std::size_t streamSize, std::size_t pieceSize,
                          ByteBuffer& window, KeptBytes& kept) {
  return VerifyAnyStream(reader, streamSize, pieceSize, window, kept, nullptr);
}

DecodeResult VerifyStream(StreamReader& reader, std::size_t streamSize, std::size_t pieceSize,
                          ByteBuffer& window, KeptBytes& kept, RangeSplit& split) {
  split.used = false;
  return VerifyAnyStream(reader, streamSize, pieceSize, window, kept, &split);
}

DecodeResult VerifyStream(std::span<const std::uint8_t> input, KeptBytes& kept,
                          std::size_t pieceSize) {
  MemoryReader reader(input);
  ByteBuffer window;
  return VerifyStream(reader, input.size(), pieceSize, window, kept);
}

DecodeResult VerifyStreamInRanges(std::span<const std::uint8_t> input, KeptBytes& kept,
                                  std::size_t pieceSize, std::size_t rangeSize,
                                  SpareProcessors* spare) {
  MemoryReader reader(input);
  ByteBuffer window;
  RangeSplit split{.ranges = &reader, .spare = spare, .rangeSize = rangeSize == 0 ? 1 : rangeSize};
  return VerifyStream(reader, input.size(), pieceSize, window, kept, split);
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
