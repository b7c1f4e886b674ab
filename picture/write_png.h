#pragma once

// The bytes of a PNG of a picture, made with libpng.

#include "codec/byte_buffer.h"
#include "picture/picture.h"

namespace kvz {

// Widens a 5-bit channel to 8 bits by repeating its top bits below it:
// (v << 3) | (v >> 2), so 0 stays 0 and 31 becomes 255.
constexpr std::uint8_t WidenChannel(std::uint8_t value) {
  return static_cast<std::uint8_t>(value << 3 | value >> 2);
}

// How hard the writer works to make the file small.
enum class PngEffort : std::uint8_t {
  kSmallest,  // zlib's default level, and libpng's choice of filter for each row
  // zlib's fastest level and the Sub filter on every row: about three times
  // faster, and on KVZ pictures the files come out about as small, for a
  // program that writes thousands of pictures.
  kFast,
  // zlib's fastest level and no filter: faster still, and smaller where most
  // of a picture is of one colour, as on a sheet of thumbnails that is
  // mostly empty.
  kFastUnfiltered,
};

// How transparent pixels are told, in a picture that has some.
enum class PngTransparency : std::uint8_t {
  kAlpha,  // RGBA
  // RGB with a tRNS chunk that names the colour (1, 1, 1) transparent, the
  // colour of every transparent pixel: no pixel word widens to it
  // (WidenChannel gives 0 or at least 8), so exactly those are transparent,
  // in three bytes a pixel rather than four.
  kColorKey,
};

// Replaces `png` with the PNG file of `picture`: 8-bit RGB, or, when a pixel
// is transparent, that is of the key colour or not decoded, RGBA (alpha 0
// exactly there, 255 elsewhere; a pixel not decoded is black) or RGB with
// the colour key of `transparency`. Each 5-bit channel is widened by
// WidenChannel, and an sBIT chunk of 5, 5, 5 (and 1 for alpha) tells that
// the exact 5-bit values are the top bits. Not interlaced; no other chunk
// than IHDR, sBIT, tRNS (for the colour key), IDAT and IEND. Nothing is
// written to any stream. On failure `png` is as it was.
PictureStatus EncodePng(const Picture& picture, ByteBuffer& png,
                        PngEffort effort = PngEffort::kSmallest,
                        PngTransparency transparency = PngTransparency::kAlpha);

}  // namespace kvz
