#include "picture/write_png.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace kvz {
namespace {

// The largest width and height the format holds.
constexpr std::uint64_t kMaxPngDimension = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kRgbBytes = 3;
constexpr std::size_t kRgbaBytes = 4;
constexpr std::uint8_t kChannelBits = 5;
constexpr std::uint8_t kAlphaBits = 1;
constexpr std::uint16_t kChannelMask = 0x1F;
constexpr unsigned kGreenShift = 5;
constexpr unsigned kBlueShift = 10;
constexpr std::uint8_t kOpaque = 0xFF;
constexpr std::size_t kFirstRoom = 4096;
constexpr int kFastLevel = 1;  // zlib's fastest that compresses

// The bytes libpng hands out, gathered in one block that grows by doubling.
struct PngOutput {
  ByteBuffer bytes;
  std::size_t size = 0;
  bool outOfMemory = false;

  bool Append(const std::uint8_t* data, std::size_t length) {
    if (bytes.size() - size < length) {
      std::size_t room = bytes.size() < kFirstRoom ? kFirstRoom : bytes.size();
      while (room - size < length) {
        if (room > std::numeric_limits<std::size_t>::max() / 2) return false;
        room *= 2;
      }
      if (!bytes.Resize(room)) return false;
    }
    std::memcpy(bytes.data() + size, data, length);
    size += length;
    return true;
  }
};

// libpng's errors end in a jump back to EncodeRows, with no message: the
// library writes nothing to any stream.
[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

void OnWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<PngOutput*>(png_get_io_ptr(png));
  if (!output->Append(data, length)) {
    output->outOfMemory = true;
    png_error(png, "out of memory");
  }
}

void OnFlush(png_structp) {}

bool HasTransparentPixel(const Picture& picture) {
  const std::uint64_t count = picture.PixelCount();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!picture.IsDecoded(i) || picture.IsKeyColored(picture.Word(i))) return true;
  }
  return false;
}

// How the rows hold a pixel.
enum class Layout : std::uint8_t {
  kRgb,       // no pixel is transparent
  kRgba,      // alpha 0 on the transparent pixels
  kRgbKeyed,  // the transparent pixels of kKeyValue in every channel, named by tRNS
};

// The value of every channel of a transparent pixel under Layout::kRgbKeyed:
// WidenChannel gives 0 or at least 8, never 1.
constexpr std::uint8_t kKeyValue = 1;

// Every 5-bit channel value widened, for the loop that runs for every
// pixel.
struct WidenedChannels {
  std::uint8_t values[32];
  constexpr WidenedChannels() : values() {
    for (std::uint8_t v = 0; v < 32; ++v) values[v] = WidenChannel(v);
  }
};
constexpr WidenedChannels kWidened;

void FillRow(const Picture& picture, std::uint32_t row, Layout layout, std::uint8_t* out) {
  const std::uint64_t first = std::uint64_t{row} * picture.width;
  if (layout != Layout::kRgba) {
    // Three bytes a pixel, a transparent one (only with the key) of kKeyValue.
    const std::uint64_t decodedEnd = std::min(first + picture.width, picture.decodedPixels);
    const std::uint8_t* words = picture.pixelWords;
    const std::uint16_t key = picture.transparentColor & kColorMask;
    std::uint64_t index = first;
    for (; index < decodedEnd; ++index) {
      const std::uint16_t word = static_cast<std::uint16_t>(words[index * kPixelSize] |
                                                            words[index * kPixelSize + 1] << 8);
      const bool transparent = (picture.undecoded != nullptr && picture.undecoded[index] != 0) ||
                               (picture.keyed && (word & kColorMask) == key);
      out[0] = transparent ? kKeyValue : kWidened.values[word & kChannelMask];
      out[1] = transparent ? kKeyValue : kWidened.values[word >> kGreenShift & kChannelMask];
      out[2] = transparent ? kKeyValue : kWidened.values[word >> kBlueShift & kChannelMask];
      out += kRgbBytes;
    }
    // Pixels past the decoded part are transparent, so the layout is keyed.
    std::memset(out, kKeyValue, (first + picture.width - index) * kRgbBytes);
    return;
  }
  for (std::uint64_t index = first; index < first + picture.width; ++index) {
    const bool decoded = picture.IsDecoded(index);
    const std::uint16_t word = decoded ? picture.Word(index) : 0;
    const bool transparent = !decoded || picture.IsKeyColored(word);
    if (transparent && layout == Layout::kRgbKeyed) {
      std::memset(out, kKeyValue, kRgbBytes);
      out += kRgbBytes;
      continue;
    }
    if (!decoded) {
      std::memset(out, 0, kRgbaBytes);  // only with alpha: the pixel is transparent
      out += kRgbaBytes;
      continue;
    }
    *out++ = WidenChannel(static_cast<std::uint8_t>(word & kChannelMask));
    *out++ = WidenChannel(static_cast<std::uint8_t>(word >> kGreenShift & kChannelMask));
    *out++ = WidenChannel(static_cast<std::uint8_t>(word >> kBlueShift & kChannelMask));
    if (layout == Layout::kRgba) *out++ = transparent ? 0 : kOpaque;
  }
}

// Everything libpng does, in a function that holds no object with a
// destructor, since its errors leave by longjmp. `row` has room for one row.
PictureStatus EncodeRows(const Picture& picture, Layout layout, PngEffort effort, std::uint8_t* row,
                         PngOutput& output) {
  const bool alpha = layout == Layout::kRgba;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &OnError, &OnWarning);
  if (png == nullptr) return PictureStatus::kOutOfMemory;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return PictureStatus::kOutOfMemory;
  }
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    // Sizes are checked before, so what is left is memory.
    return PictureStatus::kOutOfMemory;
  }
  // libpng's own limit is a million pixels a side; the format's is ours.
  png_set_user_limits(png, static_cast<png_uint_32>(kMaxPngDimension),
                      static_cast<png_uint_32>(kMaxPngDimension));
  png_set_write_fn(png, &output, &OnWrite, &OnFlush);
  png_set_IHDR(png, info, picture.width, picture.height, 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color_8 significant{};
  significant.red = kChannelBits;
  significant.green = kChannelBits;
  significant.blue = kChannelBits;
  significant.alpha = alpha ? kAlphaBits : 0;
  png_set_sBIT(png, info, &significant);
  if (layout == Layout::kRgbKeyed) {
    png_color_16 key{};
    key.red = kKeyValue;
    key.green = kKeyValue;
    key.blue = kKeyValue;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (effort != PngEffort::kSmallest) {
    png_set_compression_level(png, kFastLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE,
                   effort == PngEffort::kFast ? PNG_FILTER_SUB : PNG_FILTER_NONE);
  }
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    FillRow(picture, y, layout, row);
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return PictureStatus::kOk;
}

}  // namespace

PictureStatus EncodePng(const Picture& picture, ByteBuffer& png, PngEffort effort,
                        PngTransparency transparency) {
  if (picture.width == 0 || picture.height == 0) return PictureStatus::kEmpty;
  if (picture.width > kMaxPngDimension || picture.height > kMaxPngDimension) {
    return PictureStatus::kTooLarge;
  }
  Layout layout = Layout::kRgb;
  if (HasTransparentPixel(picture)) {
    layout = transparency == PngTransparency::kAlpha ? Layout::kRgba : Layout::kRgbKeyed;
  }
  ByteBuffer row;
  if (!row.Allocate(std::size_t{picture.width} *
                    (layout == Layout::kRgba ? kRgbaBytes : kRgbBytes))) {
    return PictureStatus::kOutOfMemory;
  }
  PngOutput output;
  const PictureStatus status = EncodeRows(picture, layout, effort, row.data(), output);
  if (status != PictureStatus::kOk) return status;
  if (!output.bytes.Resize(output.size)) return PictureStatus::kOutOfMemory;
  png = std::move(output.bytes);
  return PictureStatus::kOk;
}

}  // namespace kvz
