#pragma once

// A picture as the writers take it: the pixel words of a KVZ image, row
// after row, with the key colour whose pixels are transparent and the pixels
// that were never decoded. The writers turn it into the bytes of one file
// and leave the file itself to the program.

#include <cstdint>

#include "image/image_file.h"
#include "image/partial_picture.h"

namespace kvz {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Little-endian pixel words (bits 0-4 red, 5-9 green, 10-14 blue, bit 15
  // the key mark), row after row, first row first; they may lie at an odd
  // address. Only the decoded ones are read.
  const std::uint8_t* pixelWords = nullptr;
  // Pixels of this colour (low 15 bits) are transparent, unless `keyed` is
  // false: a picture put together from pictures with keys of their own
  // marks their key-coloured pixels in `undecoded` instead.
  std::uint16_t transparentColor = 0;
  bool keyed = true;
  // Pixels from this index on, in row order, were not decoded.
  std::uint64_t decodedPixels = 0;
  // Optional, width x height bytes: a byte other than 0 marks its pixel as
  // not decoded wherever it lies, for pictures put together from several.
  const std::uint8_t* undecoded = nullptr;

  std::uint64_t PixelCount() const { return std::uint64_t{width} * height; }
  bool IsDecoded(std::uint64_t index) const {
    return index < decodedPixels && (undecoded == nullptr || undecoded[index] == 0);
  }
  std::uint16_t Word(std::uint64_t index) const {
    const std::uint8_t* bytes = pixelWords + index * kPixelSize;
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  }
  bool IsKeyColored(std::uint16_t word) const {
    return keyed && (word & kColorMask) == (transparentColor & kColorMask);
  }
};

// Why a picture could not be written.
enum class PictureStatus : std::uint8_t {
  kOk,
  kEmpty,        // no pixel: width or height 0
  kTooLarge,     // larger than the file format holds
  kOutOfMemory,  // the file's bytes or a row
};

// The complete rows of a loaded image (GetPixelCount / width of them; the
// pixels of an incomplete last row are left out), every pixel decoded. An
// image that did not load, or of width 0, gives an empty picture.
Picture WholePicture(KVZImage& image);

// What a damaged file holds, in its full extent: the recovered pixels
// first, the rest not decoded.
Picture PictureOf(const PartialPicture& partial);

}  // namespace kvz
