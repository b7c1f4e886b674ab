#pragma once

// Pictures read from BMP and PNG files, as KVZ pixel words.
//
// Each reader is told the file's bytes and their size and never reads past
// them. 8-bit channels become 5-bit ones by rounding to the nearest, (v *
// 31 + 127) / 255 (16-bit ones alike, (v * 31 + 32767) / 65535), so a
// widened 5-bit channel comes back as it was. A 16-bit 5-5-5 BMP is taken
// word for word, bit 15 included. Pixels whose alpha is 0 are marked clear;
// they take the key colour when it is chosen (ApplyKey).

#include <cstddef>
#include <cstdint>

#include "codec/byte_buffer.h"

namespace kvz {

enum class ReadStatus : std::uint8_t {
  kOk,
  kUnknownFormat,   // neither a BMP nor a PNG
  kUnsupportedBmp,  // a BMP of a kind not read: palette, compressed, other masks
  kDamagedBmp,      // a BMP whose headers or rows are cut short or do not fit
  kDamagedPng,      // libpng refused the file
  kTooLarge,        // more pixels than the caller allows
  kOutOfMemory,
};

struct SourcePicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ByteBuffer words;  // width x height little-endian pixel words, row after row, top row first
  ByteBuffer clear;  // width x height bytes, 1 for a fully transparent pixel
  bool hasClear = false;

  std::size_t PixelCount() const { return std::size_t{width} * height; }
  std::uint16_t Word(std::size_t index) const {
    return static_cast<std::uint16_t>(words.data()[2 * index] | words.data()[2 * index + 1] << 8);
  }
  void SetWord(std::size_t index, std::uint16_t word) {
    words.data()[2 * index] = static_cast<std::uint8_t>(word);
    words.data()[2 * index + 1] = static_cast<std::uint8_t>(word >> 8);
  }
};

// 8- and 16-bit channels to 5 bits, rounding to the nearest.
constexpr std::uint16_t NarrowChannel8(unsigned value) {
  return static_cast<std::uint16_t>((value * 31 + 127) / 255);
}
constexpr std::uint16_t NarrowChannel16(unsigned long value) {
  return static_cast<std::uint16_t>((value * 31 + 32767) / 65535);
}
constexpr std::uint16_t PixelWord(std::uint16_t red, std::uint16_t green, std::uint16_t blue) {
  return static_cast<std::uint16_t>(red | green << 5 | blue << 10);
}

// Reads a BMP (16-bit 5-5-5, 24-bit, 32-bit; BI_RGB, or BI_BITFIELDS with
// those layouts) or a PNG (every colour type and bit depth), by the file's
// signature. A picture of more than `maxPixels` pixels is kTooLarge before
// its rows are read, with its width and height set. On any other failure
// `picture` is not defined.
ReadStatus ReadPicture(const std::uint8_t* file, std::size_t size, std::uint64_t maxPixels,
                       SourcePicture& picture);
ReadStatus ReadBmp(const std::uint8_t* file, std::size_t size, std::uint64_t maxPixels,
                   SourcePicture& picture);
ReadStatus ReadPng(const std::uint8_t* file, std::size_t size, std::uint64_t maxPixels,
                   SourcePicture& picture);

// The first 15-bit colour, from 0x0000 up, that no pixel but the clear
// ones has; false when every colour is used.
bool FirstUnusedColor(const SourcePicture& picture, std::uint16_t& color);

// Gives every clear pixel the key colour (its low 15 bits).
void ApplyKey(SourcePicture& picture, std::uint16_t key);

}  // namespace kvz
