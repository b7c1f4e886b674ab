#pragma once

// Thumbnails: a picture scaled to fit a square cell in whole-pixel
// nearest-neighbour steps, never smoothed, drawn straight into the rows of
// the PNG that will hold it.

#include <cstddef>
#include <cstdint>

#include "picture/picture.h"
#include "picture/write_png.h"

namespace kvz {

inline constexpr std::uint32_t kCellSize = 64;

struct ThumbnailShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // k > 0: every pixel drawn k x k; -d: every d-th pixel of every d-th row.
  std::int64_t scale = 1;
};

// The shape of the thumbnail of a picture of `width` x `height` pixels
// (both above 0): the largest whole enlargement that fits the cell, or the
// smallest whole step that makes it fit.
ThumbnailShape ShapeThumbnail(std::uint32_t width, std::uint32_t height);

// Unfiltered keyed RGB rows of a PNG (see EncodePngRows), `width` pixels
// wide, as pictures are drawn into them.
struct RgbCanvas {
  std::uint8_t* rows = nullptr;
  std::size_t width = 0;

  std::size_t Stride() const { return 1 + width * kPngRgbBytes; }
  std::uint8_t* At(std::size_t x, std::size_t y) const {
    return rows + y * Stride() + 1 + x * kPngRgbBytes;
  }
};

// Makes rows [top, top + count) of the canvas transparent.
void ClearRows(const RgbCanvas& canvas, std::size_t top, std::size_t count);

// Draws the thumbnail of `picture` (of `shape`) with its top left corner at
// (x, y) of the canvas; its transparent pixels (key colour, not decoded)
// are drawn transparent.
void DrawThumbnail(const Picture& picture, const ThumbnailShape& shape, const RgbCanvas& canvas,
                   std::size_t x, std::size_t y);

}  // namespace kvz
