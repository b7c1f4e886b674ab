#pragma once

// The bytes of a PNG of a picture: made with libpng at the smallest effort,
// by our own writer (picture/deflate.h) at the fast ones.

#include <cstddef>
#include <cstdint>

#include "codec/byte_buffer.h"
#include "picture/deflate.h"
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
  // Our fast coder and the Sub filter on every row: many times faster than
  // the smallest effort, and on KVZ pictures the files come out about as
  // small, for a program that writes thousands of pictures.
  kFast,
  // Our fast coder and no filter: faster still, and as small where a row
  // mostly repeats the one above or a pixel the one before.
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

// The value of every channel of a transparent pixel in keyed RGB rows:
// WidenChannel gives 0 or at least 8, never 1, so a tRNS chunk naming
// (1, 1, 1) makes exactly those pixels transparent.
inline constexpr std::uint8_t kPngKeyValue = 1;
inline constexpr std::size_t kPngRgbBytes = 3;
// The filter type byte that begins each row.
inline constexpr std::uint8_t kPngFilterNone = 0;
inline constexpr std::uint8_t kPngFilterSub = 1;

// Writes the RGB bytes of the `count` pixels of `picture` from index
// `first` on, in row order, to `out` (3 x count bytes): each channel
// widened, a transparent pixel (of the key colour or not decoded) as
// kPngKeyValue in every channel. True when one of them is transparent.
bool WidenPixels(const Picture& picture, std::uint64_t first, std::size_t count, std::uint8_t* out);

enum class PngRowsLayout : std::uint8_t {
  kRgb,
  kRgbKeyed,  // RGB, with a tRNS chunk naming kPngKeyValue transparent
  kRgba,
};

// Writes the PNG file of rows laid out already, `height` of them at `rows`,
// each a filter type byte and then `width` pixels of 3 bytes (4 with
// kRgba), into `png` from its start, growing it as needed, and sets `size`
// to the file's length; the block stays the caller's for the next file.
// The chunks are those EncodePng writes. On failure `png` holds its block
// and `size` is unchanged.
PictureStatus EncodePngRows(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
                            PngRowsLayout layout, ByteBuffer& png, std::size_t& size,
                            DeflateScratch& scratch);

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
