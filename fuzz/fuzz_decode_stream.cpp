// DecodeStream on arbitrary bytes, with the destination the loader gives it.
// Checks the count against the plain reference decoders and that the
// destination holds exactly what they decode.

#include <algorithm>
#include <vector>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "fuzz/fuzz_codec.h"
#include "tests/support/reference_codecs.h"

namespace {

// The reference of the frame: one layer, the type picks the decoder.
std::vector<std::uint8_t> ReferenceDecode(const std::uint8_t* bytes, std::size_t size) {
  if (size < kvz::kStreamHeaderSize) return {};
  const kvz::StreamHeader header = kvz::ParseStreamHeader(bytes);
  const std::uint32_t length = header.declaredLength;
  const std::uint8_t* data = bytes + kvz::kStreamHeaderSize;
  const std::size_t dataSize = size - kvz::kStreamHeaderSize;
  if (length == 0) return {};
  // Not cleared: a large declared length costs nothing until it is written.
  kvz::ByteBuffer out;
  kvz::fuzz::Check(out.Allocate(std::size_t{length} + kvz::kCodecSlack));
  std::uint32_t count = 0;
  switch (header.type) {
    case kvz::kTypeLz77:
      count = kvz::test::ReferenceLz77(data, dataSize, length, out.data(), out.size());
      break;
    case kvz::kTypeHuffman:
      count = kvz::test::ReferenceHuffman(data, dataSize, length, out.data(), out.size(),
                                          header.parameter);
      break;
    case kvz::kTypeRunLength:
      count = kvz::test::ReferenceRunLength(data, dataSize, length, out.data(), out.size());
      break;
    case kvz::kTypeDiffFilter:
      count =
          kvz::test::ReferenceUnfilterDiff(data, dataSize, length, out.data(), out.size(),
                                           static_cast<std::uint8_t>((header.parameter & 3) * 8));
      break;
    default:
      if (dataSize < length) return {};
      std::copy(data, data + length, out.data());
      count = length;
  }
  return std::vector<std::uint8_t>(out.data(), out.data() + count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > 1 << 20) return 0;
  const std::vector<std::uint8_t> stream(bytes, bytes + size);
  const std::size_t capacity = 12 * size + 512;
  kvz::ByteBuffer destination;
  kvz::fuzz::Check(destination.Allocate(capacity));
  const std::uint32_t count =
      kvz::DecodeStream(static_cast<std::uint32_t>(size), stream.data(), destination);

  const std::vector<std::uint8_t> expected = ReferenceDecode(stream.data(), size);
  kvz::fuzz::Check(count == expected.size());
  kvz::fuzz::Check(destination.size() >= count);
  kvz::fuzz::Check(std::equal(expected.begin(), expected.end(), destination.data()));
  if (count == 0) return 0;

  // A stream that decodes decodes the same again, into a fresh destination.
  kvz::ByteBuffer again;
  kvz::fuzz::Check(again.Allocate(1));
  kvz::fuzz::Check(kvz::DecodeStream(static_cast<std::uint32_t>(size), stream.data(), again) ==
                   count);
  kvz::fuzz::Check(std::equal(expected.begin(), expected.end(), again.data()));
  return 0;
}
