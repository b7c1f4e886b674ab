// DecodeHuffman on arbitrary tables, bit streams, lengths and symbol sizes.

#include "codec/codecs.h"
#include "fuzz/fuzz_codec.h"
#include "tests/support/reference_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  kvz::fuzz::CodecInput input;
  if (!kvz::fuzz::SplitCodecInput(bytes, size, input)) return 0;
  input.parameter &= 0x0F;  // the frame hands over four bits
  const std::size_t room = input.declaredLength;
  const kvz::DecodeResult result =
      kvz::fuzz::DecodeAndCompare(input, room, kvz::DecodeHuffman, kvz::test::ReferenceHuffman);
  kvz::fuzz::Check(!result.ok() || result.count == input.declaredLength);
  kvz::fuzz::CheckRefusesTooLittleRoom(input, room, kvz::DecodeHuffman);
  return 0;
}
