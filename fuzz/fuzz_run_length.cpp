// DecodeRunLength on arbitrary data, length and output room of its contract.

#include "codec/codecs.h"
#include "fuzz/fuzz_codec.h"
#include "tests/support/reference_codecs.h"

namespace {

std::uint32_t RunLength(const std::uint8_t* in, std::size_t inSize, std::uint32_t length,
                        std::uint8_t* out, std::size_t outSize, std::uint8_t) {
  return kvz::DecodeRunLength(in, inSize, length, out, outSize);
}

std::uint32_t Reference(const std::uint8_t* in, std::size_t inSize, std::uint32_t length,
                        std::uint8_t* out, std::size_t outSize, std::uint8_t) {
  return kvz::test::ReferenceRunLength(in, inSize, length, out, outSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  kvz::fuzz::CodecInput input;
  if (!kvz::fuzz::SplitCodecInput(bytes, size, input)) return 0;
  const std::size_t room = input.declaredLength + kvz::kRunLengthSlack;
  const std::uint32_t count = kvz::fuzz::DecodeAndCompare(input, room, RunLength, Reference);
  kvz::fuzz::Check(count == 0 || (count >= input.declaredLength &&
                                  count <= input.declaredLength + kvz::kRunLengthMaxOverrun));
  std::vector<std::uint8_t> small(room - 1);
  kvz::fuzz::Check(kvz::DecodeRunLength(input.data.data(), input.data.size(), input.declaredLength,
                                        small.data(), small.size()) == 0);
  return 0;
}
