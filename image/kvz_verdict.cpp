/*
 * Turns what the decoder gave into a load status: FromDecode translates the decoder's own status,
 * and JudgeDecoded judges the header and palette of data that did decode.
 */
#include "image/kvz_verdict.h"

namespace kvz {

LoadStatus FromDecode(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kOk:
      return LoadStatus::kOk;
    case DecodeStatus::kZeroLength:
      return LoadStatus::kZeroLength;
    case DecodeStatus::kTruncated:
      return LoadStatus::kTruncated;
    case DecodeStatus::kBadReference:
      return LoadStatus::kBadReference;
    case DecodeStatus::kBadTree:
      return LoadStatus::kBadTree;
    case DecodeStatus::kNoRoom:
      return LoadStatus::kNoRoom;
    case DecodeStatus::kOutOfMemory:
      return LoadStatus::kOutOfMemory;
  }
  return LoadStatus::kOutOfMemory;
}

DecodedVerdict JudgeDecoded(const std::uint8_t* first, std::uint32_t count) {
  DecodedVerdict verdict;
  // The verdict starts out as kShortHeader, so it is returned untouched.
  if (count < kKvzHeaderSize) return verdict;
  verdict.header = ParseKvzHeader(first);
  if (verdict.header.noPalette == 0) {
    verdict.paletteBytes = verdict.header.paletteSize;
    // Summed in 64 bits, so a palette size near 2^32 cannot wrap and pass. A palette ending
    // exactly at the count is accepted and leaves no pixels.
    if (kKvzHeaderSize + verdict.paletteBytes > count) {
      verdict.status = LoadStatus::kShortPalette;
      return verdict;
    }
  }
  verdict.status = verdict.header.magic == kKvzMagic ? LoadStatus::kOk : LoadStatus::kBadMagic;
  return verdict;
}

}  // namespace kvz
