// Whatever the data, each coder writes a stream that decodes back to it,
// within exactly the room it says it needs; the smallest of them too.

#include <algorithm>
#include <vector>

#include "codec/decode_stream.h"
#include "encode/encode.h"
#include "fuzz/fuzz_codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void CheckRoundTrip(const Bytes& stream, const Bytes& data) {
  kvz::ByteBuffer destination;
  const kvz::DecodeResult result = kvz::DecodeStream(stream, destination);
  kvz::fuzz::Check(result.ok() && result.count == data.size());
  kvz::fuzz::Check(std::equal(data.begin(), data.end(), destination.data()));
}

// Encodes once to learn the size, then again into a block of exactly that
// size, so a write past the stream is caught.
void CheckType(kvz::StreamType type, const Bytes& data, const kvz::EncodeOptions& options) {
  Bytes room(kvz::EncodeRoom(data.size()));
  const kvz::EncodeResult first =
      kvz::EncodeAs(type, data.data(), data.size(), room.data(), room.size(), options);
  if (type == kvz::StreamType::kDiff16 && data.size() % 2 != 0) {
    kvz::fuzz::Check(first.status == kvz::EncodeStatus::kOddLength);
    return;
  }
  kvz::fuzz::Check(first.ok() && first.size <= room.size());
  Bytes exact(first.size);
  const kvz::EncodeResult second =
      kvz::EncodeAs(type, data.data(), data.size(), exact.data(), exact.size(), options);
  kvz::fuzz::Check(second.ok() && second.size == first.size);
  CheckRoundTrip(exact, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const Bytes data(bytes, bytes + size);
  for (const bool vramSafe : {false, true}) {
    for (const kvz::StreamType type : kvz::kAllStreamTypes) CheckType(type, data, {vramSafe});
  }
  Bytes room(kvz::EncodeRoom(data.size()));
  const kvz::SmallestResult smallest =
      kvz::EncodeSmallest(data.data(), data.size(), room.data(), room.size());
  kvz::fuzz::Check(smallest.result.ok());
  room.resize(smallest.result.size);
  CheckRoundTrip(room, data);
  return 0;
}
