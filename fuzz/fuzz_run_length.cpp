// DecodeRunLength on arbitrary data, length and output room of its contract.

#include "codec/codecs.h"
#include "fuzz/fuzz_codec.h"
#include "tests/support/reference_codecs.h"

namespace {

// Runs the run-length decoder and a reference decoder on the same split input and has their
// results compared. Both wrappers leave the last byte parameter unused; it is there so that they
// share the signature the helpers call.
kvz::DecodeResult RunLength(const std::uint8_t* in, std::size_t inSize, std::uint32_t length,
                            std::uint8_t* out, std::size_t outSize, std::uint8_t) {
  return kvz::DecodeRunLength(in, inSize, length, out, outSize);
}

kvz::DecodeResult Reference(const std::uint8_t* in, std::size_t inSize, std::uint32_t length,
                            std::uint8_t* out, std::size_t outSize, std::uint8_t) {
  return kvz::test::ReferenceRunLength(in, inSize, length, out, outSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  kvz::fuzz::CodecInput input;
  if (!kvz::fuzz::SplitCodecInput(bytes, size, input)) return 0;
  // Output may pass the declared length by up to kRunLengthOverrun bytes, so the room covers both.
  const std::size_t room = input.declaredLength + kvz::kRunLengthOverrun;
  const kvz::DecodeResult result = kvz::fuzz::DecodeAndCompare(input, room, RunLength, Reference);
  // A successful count may land anywhere in that range, ends included; a failed decode is not held
  // to it.
  kvz::fuzz::Check(!result.ok() || (result.count >= input.declaredLength &&
                                    result.count <= input.declaredLength + kvz::kRunLengthOverrun));
  kvz::fuzz::CheckRefusesTooLittleRoom(input, room, RunLength);
  return 0;
}
