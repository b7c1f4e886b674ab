#pragma once

// Thumbnails: a picture scaled to fit a square cell in whole-pixel
// nearest-neighbour steps, never smoothed, drawn into a sheet of cells.

#include <cstddef>
#include <cstdint>

#include "picture/picture.h"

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

// A sheet of cells: little-endian pixel words and, per pixel, whether it is
// transparent (1: the key colour, a pixel not decoded, or no picture).
struct SheetView {
  std::uint8_t* words = nullptr;
  std::uint8_t* transparent = nullptr;
  std::size_t width = 0;  // in pixels
};

// Draws the thumbnail of `picture` (of `shape`) with its top left corner at
// (x, y) of the sheet.
void DrawThumbnail(const Picture& picture, const ThumbnailShape& shape, const SheetView& sheet,
                   std::size_t x, std::size_t y);

}  // namespace kvz
