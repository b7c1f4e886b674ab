#include <cstring>

#include "codec/little_endian.h"
#include "image/image_file.h"

namespace kvz {
namespace {

// DIB words keep green in place and swap the red and blue fields.
constexpr std::uint16_t kChannelMask = 0x1F;
constexpr std::uint16_t kGreenMask = 0x03E0;
constexpr unsigned kBlueShift = 10;

// Rows are padded to a multiple of 4 bytes: an odd width gets one filler pixel.
std::uint64_t DibStrideFor(std::uint32_t width) {
  return (std::uint64_t{width} + (width & 1u)) * kPixelSize;
}

}  // namespace

std::uint16_t DibWord(std::uint16_t pixel, std::uint16_t key) {
  const auto red = static_cast<std::uint16_t>(pixel & kChannelMask);
  const auto blue = static_cast<std::uint16_t>((pixel >> kBlueShift) & kChannelMask);
  std::uint16_t word = static_cast<std::uint16_t>(red << kBlueShift | (pixel & kGreenMask) | blue);
  // A key-coloured pixel loses its mark; every other pixel keeps bit 15.
  if ((pixel & kColorMask) != (key & kColorMask)) word |= pixel & kKeyMark;
  return word;
}

void KVZImage::CopyToDib(std::uint8_t* destination) {
  const std::uint32_t width = header.width;
  if (!loaded || width == 0) return;
  const std::uint32_t rows = GetPixelCount() / width;
  const std::uint64_t stride = DibStrideFor(width);
  const auto key = static_cast<std::uint16_t>(header.transparentColor & kColorMask);
  // Converting straight into the rows gives the same bytes as a scratch copy;
  // the filler pixel of odd rows and the incomplete last row stay unwritten.
  for (std::uint32_t row = 0; row < rows; ++row) {
    std::uint8_t* out = destination + row * stride;
    const std::uint64_t first = std::uint64_t{row} * width;
    for (std::uint32_t column = 0; column < width; ++column) {
      StoreLe16(out + std::uint64_t{column} * kPixelSize,
                DibWord(LoadPixel(static_cast<std::uint32_t>(first + column)), key));
    }
  }
}

void KVZImage::CopyPixels(std::uint8_t* destination) {
  const std::uint32_t count = GetPixelCount();
  if (!loaded || count == 0) return;
  std::memcpy(destination, pixels, std::size_t{count} * kPixelSize);
}

std::uint32_t KVZImage::GetDibStride() {
  // The interface gives 32 bits; only widths near 2^31 would not fit.
  return static_cast<std::uint32_t>(DibStrideFor(GetWidth()));
}

void KVZImage::SetTransparentColor(std::uint16_t color) {
  if (!loaded) return;
  MarkColor(color);
  header.transparentColor = color;
}

void KVZImage::SetTransparentColorAt(std::uint32_t index) {
  if (!loaded || index >= GetPixelCount()) return;
  header.transparentColor = static_cast<std::uint16_t>(LoadPixel(index) & kColorMask);
  MarkColor(header.transparentColor);
}

// Pixel words follow a palette of any length, so they may sit at odd
// addresses: they are read and written as little-endian byte pairs.
std::uint16_t KVZImage::LoadPixel(std::uint32_t index) const {
  const std::uint8_t* bytes = pixels + std::size_t{index} * kPixelSize;
  return LoadLe16(bytes);
}

void KVZImage::StorePixel(std::uint32_t index, std::uint16_t value) {
  StoreLe16(pixels + std::size_t{index} * kPixelSize, value);
}

void KVZImage::MarkColor(std::uint16_t color) {
  const auto key = static_cast<std::uint16_t>(color & kColorMask);
  const std::uint32_t count = GetPixelCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t pixel = LoadPixel(i);
    if ((pixel & kColorMask) == key) StorePixel(i, static_cast<std::uint16_t>(pixel | kKeyMark));
  }
}

}  // namespace kvz
