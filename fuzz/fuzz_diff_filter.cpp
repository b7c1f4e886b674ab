// UnfilterDiff on arbitrary differences, lengths and element sizes.

#include "codec/codecs.h"
#include "fuzz/fuzz_codec.h"
#include "tests/support/reference_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  kvz::fuzz::CodecInput input;
  if (!kvz::fuzz::SplitCodecInput(bytes, size, input)) return 0;
  input.parameter = static_cast<std::uint8_t>((input.parameter & 0x03) * 8);  // as the frame does
  // Elements that are not 8 bits wide cover whole pairs only: a declared length of 7 decodes to 6
  // bytes.
  const std::uint32_t whole =
      input.parameter == 8 ? input.declaredLength : input.declaredLength & ~std::uint32_t{1};
  const kvz::DecodeResult result = kvz::fuzz::DecodeAndCompare(
      input, input.declaredLength, kvz::UnfilterDiff, kvz::test::ReferenceUnfilterDiff);
  kvz::fuzz::Check(!result.ok() || result.count == whole);
  // Measured from the whole elements: with 7 declared bytes and 16-bit elements, a room of 6 would
  // still be enough.
  kvz::fuzz::CheckRefusesTooLittleRoom(input, whole, kvz::UnfilterDiff);
  return 0;
}
