#pragma once

// What a damaged file still holds. A stream that stops inside its data
// (truncated, bad-reference, bad-tree) has decoded a true prefix of the
// decoded data before it stopped; when that prefix begins with a valid
// header, its pixel words are the first pixels of the picture, in row
// order, and nothing past them is known.

#include <cstdint>
#include <optional>
#include <span>

#include "image/image_file.h"

namespace kvz {

// Whether a load stopped inside the stream's data, after writing what it
// decoded.
bool StopsEarly(LoadStatus status);

// The picture a damaged file stands for, and how much of it was decoded.
struct PartialExtent {
  std::uint32_t width = 0;
  // The header's height, cut to the whole rows that the stream's declared
  // length holds: a whole stream would give no more, whatever the header says.
  std::uint32_t rows = 0;
  std::uint64_t totalPixels = 0;      // width x rows
  std::uint64_t recoveredPixels = 0;  // 1 to totalPixels: the first ones decoded
  std::uint64_t pixelOffset = 0;      // where the pixel words begin: the header and its palette
};

// The extent of what a load recovered, from its result (status, declared
// length, output offset) and the header its decoded part begins with, which
// is read only when the output offset lies past the header. None when the
// load did not stop early, when its decoded part holds no whole valid header
// (magic, palette) or when no pixel of the picture was decoded. Every
// program counts recovered pixels here, so that they agree.
std::optional<PartialExtent> FindPartialExtent(const LoadResult& result, const KVZHeader& header);

// A recovered picture: its extent, key colour and the recovered pixel words
// (little-endian, extent.recoveredPixels of them, possibly odd-aligned).
struct PartialPicture {
  PartialExtent extent;
  std::uint16_t transparentColor = 0;
  const std::uint8_t* pixelWords = nullptr;
};

// The same from the decoded part itself (KVZImage::GetDecodedPart after a
// load that gave `result`); the pixel words point into it.
std::optional<PartialPicture> FindPartialPicture(const LoadResult& result,
                                                 std::span<const std::uint8_t> decodedPart);

}  // namespace kvz
