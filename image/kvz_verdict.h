#pragma once

// The verdict on a KVZ file from what its stream gave, written once for
// loading and checking alike.

#include <cstdint>

#include "codec/decode_result.h"
#include "image/image_file.h"

namespace kvz {

// The load status for a stream that did not decode.
LoadStatus FromDecode(DecodeStatus status);

// What a decoded stream's count and first bytes say.
struct DecodedVerdict {
  LoadStatus status = LoadStatus::kShortHeader;  // kOk, kShortHeader, kShortPalette or kBadMagic
  KVZHeader header;                              // read when the count holds a whole header
  std::uint64_t paletteBytes = 0;                // when kOk or kBadMagic
};

// `first` holds the first min(count, kKvzHeaderSize) decoded bytes.
DecodedVerdict JudgeDecoded(const std::uint8_t* first, std::uint32_t count);

}  // namespace kvz
