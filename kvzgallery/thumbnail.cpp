#include "kvzgallery/thumbnail.h"

#include <algorithm>

namespace kvz {

ThumbnailShape ShapeThumbnail(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longest = std::max(width, height);
  ThumbnailShape shape;
  if (longest <= kCellSize) {
    const std::uint32_t k = kCellSize / longest;
    shape.width = width * k;
    shape.height = height * k;
    shape.scale = k;
    return shape;
  }
  const std::uint64_t d = (std::uint64_t{longest} + kCellSize - 1) / kCellSize;
  shape.width = static_cast<std::uint32_t>((width + d - 1) / d);
  shape.height = static_cast<std::uint32_t>((height + d - 1) / d);
  shape.scale = -static_cast<std::int64_t>(d);
  return shape;
}

void DrawThumbnail(const Picture& picture, const ThumbnailShape& shape, const SheetView& sheet,
                   std::size_t x, std::size_t y) {
  const bool enlarged = shape.scale > 0;
  const auto factor = static_cast<std::uint64_t>(enlarged ? shape.scale : -shape.scale);
  // Source columns step by `factor` (or by one every `factor` columns),
  // counted rather than divided, in the loop that runs for every pixel.
  for (std::uint32_t ty = 0; ty < shape.height; ++ty) {
    const std::uint64_t sy = enlarged ? ty / factor : ty * factor;
    const std::size_t at = (y + ty) * sheet.width + x;
    std::uint8_t* words = sheet.words + at * kPixelSize;
    std::uint8_t* transparent = sheet.transparent + at;
    std::uint64_t index = sy * picture.width;
    std::uint64_t repeat = 0;
    for (std::uint32_t tx = 0; tx < shape.width; ++tx) {
      std::uint16_t word = 0;
      bool clear = !picture.IsDecoded(index);
      if (!clear) {
        word = picture.Word(index);
        clear = picture.IsKeyColored(word);
      }
      transparent[tx] = clear ? 1 : 0;
      words[tx * kPixelSize] = static_cast<std::uint8_t>(clear ? 0 : word);
      words[tx * kPixelSize + 1] = static_cast<std::uint8_t>(clear ? 0 : word >> 8);
      if (!enlarged) {
        index += factor;
      } else if (++repeat == factor) {
        repeat = 0;
        ++index;
      }
    }
  }
}

}  // namespace kvz
