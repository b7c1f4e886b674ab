// BMP files: a 14-byte file header, an info header of 40 bytes or one of
// its longer versions (52, 56, 108, 124), bit masks behind a 40-byte
// header for BI_BITFIELDS, and rows padded to 4 bytes, bottom-up unless the
// height is negative.

#include <cstring>
#include <limits>

#include "picture/read_picture.h"

namespace kvz {
namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kPixelOffsetAt = 10;
constexpr std::size_t kInfoSizeAt = 14;
constexpr std::size_t kWidthAt = 18;
constexpr std::size_t kHeightAt = 22;
constexpr std::size_t kPlanesAt = 26;
constexpr std::size_t kBitCountAt = 28;
constexpr std::size_t kCompressionAt = 30;
// The masks, red, green, blue then alpha, inside the longer headers or
// right behind the 40-byte one.
constexpr std::size_t kMasksAt = 54;
constexpr std::size_t kMaskBytes = 4;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kInfoHeaderWithAlpha = 56;
constexpr std::uint32_t kLargestInfoHeader = 124;

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;

constexpr std::uint16_t kBits16 = 16;
constexpr std::uint16_t kBits24 = 24;
constexpr std::uint16_t kBits32 = 32;

constexpr std::uint32_t kRed555 = 0x7C00;
constexpr std::uint32_t kGreen555 = 0x03E0;
constexpr std::uint32_t kBlue555 = 0x001F;
constexpr std::uint32_t kRed888 = 0x00FF0000;
constexpr std::uint32_t kGreen888 = 0x0000FF00;
constexpr std::uint32_t kBlue888 = 0x000000FF;
constexpr std::uint32_t kAlpha8888 = 0xFF000000;

constexpr std::uint16_t kChannelMask = 0x1F;
constexpr unsigned kDibRedShift = 10;
constexpr std::uint16_t kFlagBit = 0x8000;
constexpr std::uint16_t kGreenBits = 0x03E0;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// How a pixel's bytes are read. kBgr also serves 32-bit pixels without alpha, since the step
// between pixels comes from the bit count. kBgrx and kBgra are read alike and differ only in when
// the fourth byte counts as alpha.
enum class Layout { k555, kBgr, kBgrx, kBgra };

}  // namespace

// Checks the headers, picks a layout, proves that every row lies inside the file, and only then
// allocates and converts. The pixel loop has no bounds tests of its own and relies on those
// checks. After a failure `picture` may be partly filled.
ReadStatus ReadBmp(const std::uint8_t* file, std::size_t size, std::uint64_t maxPixels,
                   SourcePicture& picture) {
  // From here on the file has at least 54 bytes, so the fixed fields can be read without further
  // tests.
  if (size < kFileHeaderSize + kInfoHeaderSize) return ReadStatus::kDamagedBmp;
  const std::uint32_t infoSize = Le32(file + kInfoSizeAt);
  if (infoSize < kInfoHeaderSize || infoSize > kLargestInfoHeader) {
    return ReadStatus::kUnsupportedBmp;
  }
  if (size < kFileHeaderSize + infoSize) return ReadStatus::kDamagedBmp;
  const auto width = static_cast<std::int32_t>(Le32(file + kWidthAt));
  const auto height = static_cast<std::int32_t>(Le32(file + kHeightAt));
  const std::uint16_t bitCount = Le16(file + kBitCountAt);
  const std::uint32_t compression = Le32(file + kCompressionAt);
  // The lowest 32-bit height is refused because it has no positive counterpart in 32 bits.
  if (Le16(file + kPlanesAt) != 1 || width <= 0 || height == 0 ||
      height == std::numeric_limits<std::int32_t>::min()) {
    return ReadStatus::kDamagedBmp;
  }

  Layout layout;
  if (compression == kRgb) {
    if (bitCount == kBits16) {
      layout = Layout::k555;
    } else if (bitCount == kBits24) {
      layout = Layout::kBgr;
    } else if (bitCount == kBits32) {
      layout = Layout::kBgrx;  // alpha only when some pixel's fourth byte is set
    } else {
      return ReadStatus::kUnsupportedBmp;
    }
  } else if (compression == kBitFields || compression == kAlphaBitFields) {
    const bool alphaMask = compression == kAlphaBitFields || infoSize >= kInfoHeaderWithAlpha;
    // Four masks end at byte 70 and three at byte 66. Behind a 40-byte header they lie past what
    // the size checks so far cover, hence the test that follows.
    const std::size_t masksEnd = kMasksAt + (alphaMask ? 4 : 3) * kMaskBytes;
    if (size < masksEnd) return ReadStatus::kDamagedBmp;
    const std::uint32_t red = Le32(file + kMasksAt);
    const std::uint32_t green = Le32(file + kMasksAt + kMaskBytes);
    const std::uint32_t blue = Le32(file + kMasksAt + 2 * kMaskBytes);
    const std::uint32_t alpha = alphaMask ? Le32(file + kMasksAt + 3 * kMaskBytes) : 0;
    if (bitCount == kBits16 && red == kRed555 && green == kGreen555 && blue == kBlue555 &&
        (alpha == 0 || alpha == kFlagBit)) {
      layout = Layout::k555;
    } else if (bitCount == kBits32 && red == kRed888 && green == kGreen888 && blue == kBlue888 &&
               (alpha == 0 || alpha == kAlpha8888)) {
      // Without an alpha mask the fourth byte is padding.
      layout = alpha == kAlpha8888 ? Layout::kBgra : Layout::kBgr;
    } else {
      return ReadStatus::kUnsupportedBmp;
    }
  } else {
    return ReadStatus::kUnsupportedBmp;
  }

  const bool topDown = height < 0;
  // Widened to 64 bits before the sign changes: a height of -2 gives 2 rows, stored top row first.
  const std::uint64_t rows = topDown ? -static_cast<std::int64_t>(height) : height;
  const std::uint64_t pixels = std::uint64_t(width) * rows;
  // Set before the limit is tested, so the dimensions are filled in even when the result is
  // kTooLarge.
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(rows);
  if (pixels > maxPixels) return ReadStatus::kTooLarge;
  // Rounds a row up to whole 32-bit units: 3 pixels of 24 bits are 72 bits, so (72 + 31) / 32 * 4
  // = 12 bytes. A width above 0 makes this at least 4, so dividing by it below is defined.
  const std::uint64_t stride = (std::uint64_t(width) * bitCount + 31) / 32 * 4;
  const std::uint64_t offset = Le32(file + kPixelOffsetAt);
  // The first test keeps the subtraction from wrapping, and dividing avoids a product that could
  // overflow. The last row needs its padding too: at stride 12, 10 rows with 119 bytes left count
  // as 9 and fail.
  if (offset > size || (size - offset) / stride < rows) return ReadStatus::kDamagedBmp;

  if (!picture.words.Allocate(static_cast<std::size_t>(pixels) * 2)) {
    return ReadStatus::kOutOfMemory;
  }
  const bool alpha = layout == Layout::kBgra || layout == Layout::kBgrx;
  if (alpha && !picture.clear.Allocate(static_cast<std::size_t>(pixels))) {
    return ReadStatus::kOutOfMemory;
  }
  // Decides the kBgrx case after the loop, since one nonzero fourth byte anywhere turns all the
  // zero ones into transparent pixels.
  bool anyFourthByte = false;
  const std::size_t bytesPerPixel = bitCount / 8u;
  for (std::uint64_t row = 0; row < rows; ++row) {
    // Output rows run from the top down. In a bottom-up file of 3 rows, row 0 is read from stored
    // row 2. Starting afresh at each row also skips the padding.
    const std::uint8_t* in = file + offset + (topDown ? row : rows - 1 - row) * stride;
    const std::size_t first = static_cast<std::size_t>(row * picture.width);
    for (std::size_t x = 0; x < picture.width; ++x, in += bytesPerPixel) {
      std::uint16_t word;
      if (layout == Layout::k555) {
        // Red and blue swap places; green and bit 15 stay.
        const std::uint16_t dib = Le16(in);
        // For example, 0xFC00 (red full, bit 15 set) becomes 0x801F.
        word =
            static_cast<std::uint16_t>((dib >> kDibRedShift & kChannelMask) | (dib & kGreenBits) |
                                       (dib & kChannelMask) << kDibRedShift | (dib & kFlagBit));
      } else {
        // The file stores blue first, so red is the third byte.
        word = PixelWord(NarrowChannel8(in[2]), NarrowChannel8(in[1]), NarrowChannel8(in[0]));
      }
      picture.SetWord(first + x, word);
      if (alpha) {
        // Alpha becomes a yes or no: only a fourth byte of exactly 0 is clear, and 1 to 255 all
        // count as opaque.
        picture.clear.data()[first + x] = in[3] == 0 ? 1 : 0;
        anyFourthByte = anyFourthByte || in[3] != 0;
      }
    }
  }
  // A 32-bit BI_RGB file whose fourth bytes are all 0 keeps no alpha in
  // them: every pixel is opaque.
  picture.hasClear = alpha && (layout == Layout::kBgra || anyFourthByte);
  return ReadStatus::kOk;
}

}  // namespace kvz
