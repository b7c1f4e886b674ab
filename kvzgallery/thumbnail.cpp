/*
 * Scales pictures to fit a cell and draws them into the raw rows of a PNG. ShapeThumbnail settles
 * one signed scale, and DrawThumbnail picks its path by it: rows copied, pixels repeated or pixels
 * skipped. Each path has WidenPixels write the RGB bytes. Drawing leaves the filter byte that
 * starts each row alone, so ClearRows has to run first; run later, it would wipe what was drawn.
 */
#include "kvzgallery/thumbnail.h"

#include <algorithm>
#include <cstring>

namespace kvz {

ThumbnailShape ShapeThumbnail(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longest = std::max(width, height);
  ThumbnailShape shape;
  if (longest <= kCellSize) {
    // Rounded down, so the longer side still fits: 20 x 10 gives k = 3 and 60 x 30. A picture with
    // both sides 0 would divide by zero.
    const std::uint32_t k = kCellSize / longest;
    shape.width = width * k;
    shape.height = height * k;
    shape.scale = k;
    return shape;
  }
  // Rounded up, in 64 bits so the sum cannot wrap: 130 x 1 gives d = 3 and 44 x 1. Rounding the
  // sides up as well keeps a thin side from becoming 0.
  const std::uint64_t d = (std::uint64_t{longest} + kCellSize - 1) / kCellSize;
  shape.width = static_cast<std::uint32_t>((width + d - 1) / d);
  shape.height = static_cast<std::uint32_t>((height + d - 1) / d);
  shape.scale = -static_cast<std::int64_t>(d);
  return shape;
}

void ClearRows(const RgbCanvas& canvas, std::size_t top, std::size_t count) {
  const std::size_t stride = canvas.Stride();
  std::uint8_t* row = canvas.rows + top * stride;
  std::memset(row, kPngKeyValue, count * stride);
  // The memset also covered the filter bytes, so they are set again.
  for (std::size_t y = 0; y < count; ++y) row[y * stride] = kPngFilterNone;
}

void DrawThumbnail(const Picture& picture, const ThumbnailShape& shape, const RgbCanvas& canvas,
                   std::size_t x, std::size_t y) {
  const std::uint64_t width = picture.width;
  if (shape.scale == 1) {
    // Row copies: the thumbnail is the picture.
    for (std::uint32_t row = 0; row < shape.height; ++row) {
      WidenPixels(picture, row * width, shape.width, canvas.At(x, y + row));
    }
    return;
  }
  if (shape.scale > 0) {
    const auto k = static_cast<std::size_t>(shape.scale);
    const std::size_t bytes = std::size_t{shape.width} * kPngRgbBytes;
    for (std::uint32_t source = 0; source < picture.height; ++source) {
      std::uint8_t* first = canvas.At(x, y + source * k);
      WidenPixels(picture, source * width, picture.width, first);
      // Each pixel k times, from the right, so none is overwritten before
      // it is copied; then the row k times.
      for (std::size_t sx = picture.width; sx-- > 0;) {
        // A copy, because pixel 0 is also its own first target, and memcpy must not overlap.
        std::uint8_t pixel[kPngRgbBytes];
        std::memcpy(pixel, first + sx * kPngRgbBytes, kPngRgbBytes);
        for (std::size_t i = k; i-- > 0;) {
          std::memcpy(first + (sx * k + i) * kPngRgbBytes, pixel, kPngRgbBytes);
        }
      }
      for (std::size_t i = 1; i < k; ++i) {
        std::memcpy(canvas.At(x, y + source * k + i), first, bytes);
      }
    }
    return;
  }
  const auto d = static_cast<std::uint64_t>(-shape.scale);
  // Each row's pixels picked into a row of their own, then widened in one
  // go.
  std::uint8_t pickedWords[kCellSize * kPixelSize];
  std::uint8_t pickedUndecoded[kCellSize];
  // The copy keeps the picture's other fields; only the pixel sources are redirected to the row
  // buffers, which suffice because shape.width is at most kCellSize.
  Picture picked = picture;
  picked.pixelWords = pickedWords;
  picked.undecoded = picture.undecoded == nullptr ? nullptr : pickedUndecoded;
  for (std::uint32_t row = 0; row < shape.height; ++row) {
    const std::uint64_t from = row * d * width;
    picked.decodedPixels = 0;
    for (std::uint32_t column = 0; column < shape.width; ++column) {
      const std::uint64_t index = from + column * d;
      // Indices grow along the row, so the decoded ones come first.
      if (index < picture.decodedPixels) {
        std::memcpy(pickedWords + column * kPixelSize, picture.pixelWords + index * kPixelSize,
                    kPixelSize);
        // Ends as the length of the row's decoded run: with width 130, d = 3 and 400 decoded
        // pixels, row 1 picks 390, 393, 396 and 399 as decoded, so 4.
        picked.decodedPixels = column + 1;
      }
      if (picture.undecoded != nullptr) pickedUndecoded[column] = picture.undecoded[index];
    }
    WidenPixels(picked, 0, shape.width, canvas.At(x, y + row));
  }
}

}  // namespace kvz
