/*
 * Builds a complete BMP in one memory block: sizes are checked first, then the headers are
 * written, then each row is converted and padded. The Put helpers advance the pointer they are
 * given, so the order of the calls is the order of the fields in the file. The block stays local
 * until the last step, which is why a failure leaves the caller's buffer alone.
 */
#include "picture/write_bmp.h"

#include <cstring>
#include <limits>
#include <utility>

namespace kvz {
namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::uint32_t kPixelDataOffset = kFileHeaderSize + kInfoHeaderSize;
constexpr std::uint16_t kBmpSignature = 0x4D42;  // "BM" read little-endian
constexpr std::uint16_t kPlanes = 1;
constexpr std::uint16_t kBitsPerPixel = 16;  // BI_RGB at 16 bits means 5-5-5
constexpr std::uint32_t kCompressionRgb = 0;
constexpr std::int32_t kPixelsPerMetre = 2835;  // 72 dpi
constexpr std::uint64_t kRowAlignment = 4;
constexpr std::uint64_t kMaxBmpFileSize = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxBmpDimension = std::numeric_limits<std::int32_t>::max();

void PutLe16(std::uint8_t*& out, std::uint16_t value) {
  *out++ = static_cast<std::uint8_t>(value);
  *out++ = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(std::uint8_t*& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(value >> shift);
}

// File header and BITMAPINFOHEADER; a negative height makes the rows top-down.
void WriteBmpHeaders(std::uint8_t* out, std::uint32_t width, std::uint32_t rows,
                     std::uint32_t imageBytes) {
  PutLe16(out, kBmpSignature);
  PutLe32(out, kPixelDataOffset + imageBytes);
  PutLe32(out, 0);  // two reserved words
  PutLe32(out, kPixelDataOffset);

  PutLe32(out, kInfoHeaderSize);
  PutLe32(out, width);
  // Negated in 64 bits, then cut to the low 32 as two's complement: 2 rows become 0xFFFFFFFE,
  // which reads back as -2. The caller's limit on rows keeps the value within a signed 32-bit
  // field.
  PutLe32(out, static_cast<std::uint32_t>(-static_cast<std::int64_t>(rows)));
  PutLe16(out, kPlanes);
  PutLe16(out, kBitsPerPixel);
  PutLe32(out, kCompressionRgb);
  PutLe32(out, imageBytes);
  PutLe32(out, static_cast<std::uint32_t>(kPixelsPerMetre));
  PutLe32(out, static_cast<std::uint32_t>(kPixelsPerMetre));
  PutLe32(out, 0);  // colours used: none, there is no colour table
  PutLe32(out, 0);  // important colours: all
}

}  // namespace

PictureStatus EncodeBmp(const Picture& picture, ByteBuffer& bmp) {
  const std::uint64_t width = picture.width;
  const std::uint64_t rows = picture.height;
  if (width == 0 || rows == 0) return PictureStatus::kEmpty;
  if (width > kMaxBmpDimension || rows > kMaxBmpDimension) return PictureStatus::kTooLarge;
  // Rounds the row up to a multiple of 4 bytes: 3 pixels take 6 bytes and get a stride of 8, while
  // 4 pixels fill 8 exactly.
  const std::uint64_t stride =
      (width * kPixelSize + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  // Rows and stride are below 2^31 and 2^34, so the product cannot wrap.
  const std::uint64_t imageBytes = rows * stride;
  // The header's size field has 32 bits. Passing this test also means imageBytes loses nothing
  // when it is narrowed below.
  if (kPixelDataOffset + imageBytes > kMaxBmpFileSize) return PictureStatus::kTooLarge;

  ByteBuffer bytes;
  if (!bytes.Allocate(kPixelDataOffset + imageBytes)) return PictureStatus::kOutOfMemory;
  WriteBmpHeaders(bytes.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows),
                  static_cast<std::uint32_t>(imageBytes));
  const auto key = static_cast<std::uint16_t>(picture.transparentColor & kColorMask);
  for (std::uint64_t row = 0; row < rows; ++row) {
    // Each row starts from its own offset, and PutLe16 then moves the pointer to where the padding
    // begins.
    std::uint8_t* out = bytes.data() + kPixelDataOffset + row * stride;
    const std::uint64_t first = row * width;
    for (std::uint64_t column = 0; column < width; ++column) {
      const std::uint64_t index = first + column;
      PutLe16(out,
              picture.IsDecoded(index) ? DibWord(picture.Word(index), key) : kUndecodedBmpWord);
    }
    // The filler pixel of an odd-width row.
    std::memset(out, 0, stride - width * kPixelSize);
  }
  bmp = std::move(bytes);
  return PictureStatus::kOk;
}

}  // namespace kvz
