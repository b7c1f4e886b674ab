/*
 * Builds Picture views of a whole image or a partial one; both copy the pointer and not the
 * pixels, so the pixel words must outlive the Picture.
 */
#include "picture/picture.h"

namespace kvz {

Picture WholePicture(KVZImage& image) {
  Picture picture;
  const std::uint32_t width = image.GetWidth();
  if (image.GetPixelData() == nullptr || width == 0) return picture;
  picture.width = width;
  // Rounds down: 1000 pixels at width 300 give 3 rows, 900 pixels.
  picture.height = image.GetPixelCount() / width;
  picture.pixelWords = image.GetPixelData();
  picture.transparentColor = image.GetTransparentColor();
  picture.decodedPixels = picture.PixelCount();
  return picture;
}

Picture PictureOf(const PartialPicture& partial) {
  Picture picture;
  picture.width = partial.extent.width;
  picture.height = partial.extent.rows;
  picture.pixelWords = partial.pixelWords;
  picture.transparentColor = partial.transparentColor;
  picture.decodedPixels = partial.extent.recoveredPixels;
  return picture;
}

}  // namespace kvz
