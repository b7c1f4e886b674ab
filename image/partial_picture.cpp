/*
 * Works out which pixels survive when a stream stops early. FindPartialPicture parses the header
 * from the decoded part and leaves the counting to FindPartialExtent; the picture it returns
 * points into that part, which must outlive it.
 */
#include "image/partial_picture.h"

#include <algorithm>

namespace kvz {

bool StopsEarly(LoadStatus status) {
  return status == LoadStatus::kTruncated || status == LoadStatus::kBadReference ||
         status == LoadStatus::kBadTree;
}

std::optional<PartialExtent> FindPartialExtent(const LoadResult& result, const KVZHeader& header) {
  if (!StopsEarly(result.status) || !result.hasStreamHeader) return std::nullopt;
  const std::uint64_t decoded = result.decode.outputOffset;
  if (decoded < kKvzHeaderSize || header.magic != kKvzMagic || header.width == 0) {
    return std::nullopt;
  }
  const std::uint64_t pixelOffset =
      kKvzHeaderSize + (header.noPalette == 0 ? std::uint64_t{header.paletteSize} : 0);
  const std::uint64_t declared = result.streamHeader.declaredLength;
  // Both differences below are unsigned and would wrap without this.
  if (decoded <= pixelOffset || declared <= pixelOffset) return std::nullopt;

  PartialExtent extent;
  extent.width = header.width;
  // With 1000 pixel bytes declared, 2 per pixel, and a width of 30, the 500 pixels make 16 whole
  // rows; a header height of 20 is then cut to 16.
  const std::uint64_t declaredRows = (declared - pixelOffset) / kPixelSize / header.width;
  extent.rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(header.height, declaredRows));
  extent.totalPixels = std::uint64_t{extent.width} * extent.rows;
  // The division drops a pixel word decoded only by half: 301 bytes give 150 pixels.
  extent.recoveredPixels = std::min((decoded - pixelOffset) / kPixelSize, extent.totalPixels);
  extent.pixelOffset = pixelOffset;
  if (extent.recoveredPixels == 0) return std::nullopt;
  return extent;
}

std::optional<PartialPicture> FindPartialPicture(const LoadResult& result,
                                                 std::span<const std::uint8_t> decodedPart) {
  // The extent reads the header only past it, and then the part holds it.
  if (decodedPart.size() < kKvzHeaderSize || decodedPart.size() < result.decode.outputOffset) {
    return std::nullopt;
  }
  const KVZHeader header = ParseKvzHeader(decodedPart.data());
  const std::optional<PartialExtent> extent = FindPartialExtent(result, header);
  if (!extent) return std::nullopt;
  PartialPicture picture;
  picture.extent = *extent;
  picture.transparentColor = header.transparentColor;
  picture.pixelWords = decodedPart.data() + extent->pixelOffset;
  return picture;
}

}  // namespace kvz
