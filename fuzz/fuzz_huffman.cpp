// DecodeHuffman on arbitrary tables, bit streams, lengths and symbol sizes.

#include "codec/codecs.h"
#include "fuzz/fuzz_codec.h"
#include "tests/support/reference_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  kvz::fuzz::CodecInput input;
  if (!kvz::fuzz::SplitCodecInput(bytes, size, input)) return 0;
  input.parameter &= 0x0F;  // the frame hands over four bits
  const std::size_t room = input.declaredLength;
  const std::uint32_t count =
      kvz::fuzz::DecodeAndCompare(input, room, kvz::DecodeHuffman, kvz::test::ReferenceHuffman);
  kvz::fuzz::Check(count == 0 || count == input.declaredLength);
  if (room > 0) {
    std::vector<std::uint8_t> small(room - 1);
    kvz::fuzz::Check(kvz::DecodeHuffman(input.data.data(), input.data.size(), input.declaredLength,
                                        small.data(), small.size(), input.parameter) == 0);
  }
  return 0;
}
