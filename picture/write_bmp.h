#pragma once

// The bytes of a 16-bit (5-5-5) top-down BMP of a picture.

#include <cstdint>

#include "codec/byte_buffer.h"
#include "picture/picture.h"

namespace kvz {

// The colour that marks pixels not decoded, as a 16-bit BMP word: magenta,
// full red and blue without green.
inline constexpr std::uint16_t kUndecodedBmpWord = 0x7C1F;

// Replaces `bmp` with the BMP file of `picture`: a file header and a
// BITMAPINFOHEADER (16 bits, BI_RGB, no colour table, 72 dpi, negative
// height for top-down rows), then the rows, each padded with zeros to a
// multiple of 4 bytes. A decoded pixel becomes its DIB word (DibWord), a
// pixel not decoded kUndecodedBmpWord. On failure `bmp` is as it was.
PictureStatus EncodeBmp(const Picture& picture, ByteBuffer& bmp);

}  // namespace kvz
