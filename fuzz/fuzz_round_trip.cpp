// Whatever the data, each of the test encoders produces a stream that
// decodes back to it, byte for byte.

#include <vector>

#include "codec/decode_stream.h"
#include "fuzz/fuzz_codec.h"
#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"

namespace {

// Encodes one input with each encoder in turn and hands every stream to CheckRoundTrip, which
// decodes it into a fresh buffer. Status and count are checked before the bytes, because
// std::equal takes its length from data alone and would read past a shorter destination.
void CheckRoundTrip(const kvz::test::Bytes& stream, const kvz::test::Bytes& data) {
  kvz::ByteBuffer destination;
  const kvz::DecodeResult result = kvz::DecodeStream(stream, destination);
  kvz::fuzz::Check(result.ok() && result.count == data.size());
  kvz::fuzz::Check(std::equal(data.begin(), data.end(), destination.data()));
}

kvz::test::HuffmanOptions Symbols(std::uint8_t symbolSize) {
  kvz::test::HuffmanOptions options;
  options.symbolSize = symbolSize;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // The shift binds before the comparison, so 65536 bytes still run and 65537 do not.
  if (size == 0 || size > 1 << 16) return 0;
  const kvz::test::Bytes data(bytes, bytes + size);
  CheckRoundTrip(kvz::test::EncodeStored(data), data);
  CheckRoundTrip(kvz::test::EncodeLz77(data), data);
  CheckRoundTrip(kvz::test::EncodeRunLength(data), data);
  CheckRoundTrip(kvz::test::EncodeDiff8(data), data);
  CheckRoundTrip(kvz::test::HuffmanStream(data, Symbols(8)), data);
  CheckRoundTrip(kvz::test::HuffmanStream(data, Symbols(4)), data);
  // An odd size skips this encoder: 7 bytes get six round trips, 8 bytes get seven.
  if (size % 2 == 0) CheckRoundTrip(kvz::test::EncodeDiff16(data), data);
  return 0;
}
