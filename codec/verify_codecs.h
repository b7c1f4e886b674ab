#pragma once

// The verifying forms of the codecs, behind VerifyStream. Each runs the
// parse of its decoding form (codecs.h) over a window whose origin is set
// at the codec data, and gives the same DecodeResult as decoding
// the same bytes, keeping only the first kKeptSize decoded bytes. No room is
// needed, so none is ever refused.

#include <cstdint>

#include "codec/codec_input.h"
#include "codec/decode_result.h"
#include "codec/verify_stream.h"

namespace kvz {

DecodeResult VerifyLz77(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept);
// A long stream in ranges, as `split` allows (null: never).
DecodeResult VerifyHuffman(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept,
                           std::uint8_t symbolSize, RangeSplit* split);
DecodeResult VerifyRunLength(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept);
DecodeResult VerifyDiff(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept,
                        std::uint8_t elementSize);

}  // namespace kvz
