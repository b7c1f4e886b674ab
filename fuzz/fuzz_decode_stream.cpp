// DecodeStream on arbitrary bytes, into an empty destination as the loader
// gives it and into one that already has room. Checks the whole result
// against the plain reference decoders and that the destination holds
// exactly what they decode.

#include <algorithm>
#include <span>
#include <vector>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "fuzz/fuzz_codec.h"
#include "tests/support/reference_codecs.h"

namespace {

struct Expected {
  kvz::DecodeResult result;
  std::vector<std::uint8_t> bytes;
};

kvz::DecodeResult FrameStop(kvz::DecodeStatus status, kvz::DecodeItem item, std::size_t inputOffset,
                            std::size_t detail) {
  kvz::DecodeResult result;
  result.status = status;
  result.item = item;
  result.inputOffset = static_cast<std::uint32_t>(inputOffset);
  result.detail = static_cast<std::uint32_t>(detail);
  return result;
}

// The reference of the frame: one layer, the type picks the decoder.
Expected ReferenceDecode(const std::uint8_t* bytes, std::size_t size) {
  using kvz::DecodeItem;
  using kvz::DecodeStatus;
  if (size < kvz::kStreamHeaderSize) {
    return {FrameStop(DecodeStatus::kTruncated, DecodeItem::kHeaderWord, 0,
                      kvz::kStreamHeaderSize - size),
            {}};
  }
  const kvz::StreamHeader header = kvz::ParseStreamHeader(bytes);
  const std::uint32_t length = header.declaredLength;
  const std::uint8_t* data = bytes + kvz::kStreamHeaderSize;
  const std::size_t dataSize = size - kvz::kStreamHeaderSize;
  if (length == 0) return {FrameStop(DecodeStatus::kZeroLength, DecodeItem::kHeaderWord, 0, 0), {}};
  // Not cleared: a large declared length costs nothing until it is written.
  kvz::ByteBuffer out;
  kvz::fuzz::Check(out.Allocate(std::size_t{length} + kvz::kMaxCodecOverrun));
  kvz::DecodeResult result;
  switch (header.type) {
    case kvz::kTypeLz77:
      result = kvz::test::ReferenceLz77(data, dataSize, length, out.data(), out.size());
      break;
    case kvz::kTypeHuffman:
      result = kvz::test::ReferenceHuffman(data, dataSize, length, out.data(), out.size(),
                                           header.parameter);
      break;
    case kvz::kTypeRunLength:
      result = kvz::test::ReferenceRunLength(data, dataSize, length, out.data(), out.size());
      break;
    case kvz::kTypeDiffFilter:
      result =
          kvz::test::ReferenceUnfilterDiff(data, dataSize, length, out.data(), out.size(),
                                           static_cast<std::uint8_t>((header.parameter & 3) * 8));
      break;
    default:
      if (dataSize < length) {
        return {FrameStop(DecodeStatus::kTruncated, DecodeItem::kStoredData, kvz::kStreamHeaderSize,
                          length - dataSize),
                {}};
      }
      std::copy(data, data + length, out.data());
      result.count = length;
  }
  if (result.status == DecodeStatus::kZeroLength) {
    result.item = DecodeItem::kHeaderWord;
  } else if (!result.ok()) {
    result.inputOffset += kvz::kStreamHeaderSize;
  }
  return {result, std::vector<std::uint8_t>(out.data(), out.data() + result.count)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > 1 << 20) return 0;
  using kvz::fuzz::Check;
  const std::vector<std::uint8_t> stream(bytes, bytes + size);
  const Expected expected = ReferenceDecode(stream.data(), size);

  kvz::ByteBuffer destination;
  const kvz::DecodeResult result = kvz::DecodeStream(stream, destination);
  Check(result == expected.result);
  Check(destination.size() >= result.count);
  Check(std::equal(expected.bytes.begin(), expected.bytes.end(), destination.data()));

  // A destination that already has room is used as it is, and the count form agrees.
  kvz::ByteBuffer roomy;
  Check(roomy.Allocate(12 * size + 512));
  const std::size_t capacity = roomy.size();
  Check(kvz::DecodeStream(static_cast<std::uint32_t>(size), stream.data(), roomy) == result.count);
  Check(roomy.size() >= capacity);
  Check(std::equal(expected.bytes.begin(), expected.bytes.end(), roomy.data()));
  return 0;
}
