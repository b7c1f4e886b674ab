#include "picture/write_png.h"

#include <png.h>
#include <zlib.h>  // its crc32 only

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "codec/little_endian.h"
#include "picture/deflate.h"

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
constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kChunkFraming = 12;  // length, type and CRC
constexpr std::size_t kHeaderBytes = 13;
constexpr std::uint8_t kBitDepth = 8;
constexpr std::uint8_t kColorTypeRgb = 2;
constexpr std::uint8_t kColorTypeRgba = 6;
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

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
  kRgbKeyed,  // the transparent pixels of kPngKeyValue in every channel, named by tRNS
};

// Every 5-bit channel value widened, for the loop that runs for every
// pixel.
struct WidenedChannels {
  std::uint8_t values[32];
  constexpr WidenedChannels() : values() {
    for (std::uint8_t v = 0; v < 32; ++v) values[v] = WidenChannel(v);
  }
};
constexpr WidenedChannels kWidened;

// The three widened channels of every 15-bit colour, red in the low byte:
// one load a pixel in the loop that widens whole rows.
struct WidenedColours {
  std::uint32_t rgb[kColorMask + 1];
  constexpr WidenedColours() : rgb() {
    for (std::uint32_t c = 0; c <= kColorMask; ++c) {
      rgb[c] = std::uint32_t{kWidened.values[c & kChannelMask]} |
               std::uint32_t{kWidened.values[c >> kGreenShift & kChannelMask]} << 8 |
               std::uint32_t{kWidened.values[c >> kBlueShift & kChannelMask]} << 16;
    }
  }
};
constexpr WidenedColours kWidenedColours;
constexpr std::uint32_t kKeyRgb = kPngKeyValue | kPngKeyValue << 8 | kPngKeyValue << 16;

// Fills one row of pixels; true when one of them is transparent.
bool FillRow(const Picture& picture, std::uint32_t row, Layout layout, std::uint8_t* out) {
  const std::uint64_t first = std::uint64_t{row} * picture.width;
  if (layout != Layout::kRgba) return WidenPixels(picture, first, picture.width, out);
  bool anyTransparent = false;
  for (std::uint64_t index = first; index < first + picture.width; ++index) {
    const bool decoded = picture.IsDecoded(index);
    const std::uint16_t word = decoded ? picture.Word(index) : 0;
    const bool transparent = !decoded || picture.IsKeyColored(word);
    anyTransparent |= transparent;
    if (!decoded) {
      std::memset(out, 0, kRgbaBytes);  // only with alpha: the pixel is transparent
      out += kRgbaBytes;
      continue;
    }
    *out++ = WidenChannel(static_cast<std::uint8_t>(word & kChannelMask));
    *out++ = WidenChannel(static_cast<std::uint8_t>(word >> kGreenShift & kChannelMask));
    *out++ = WidenChannel(static_cast<std::uint8_t>(word >> kBlueShift & kChannelMask));
    *out++ = transparent ? 0 : kOpaque;
  }
  return anyTransparent;
}

// Everything libpng does, in a function that holds no object with a
// destructor, since its errors leave by longjmp. `row` has room for one row.
PictureStatus EncodeRows(const Picture& picture, Layout layout, std::uint8_t* row,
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
    key.red = kPngKeyValue;
    key.green = kPngKeyValue;
    key.blue = kPngKeyValue;
    png_set_tRNS(png, info, nullptr, 0, &key);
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

void StoreBe32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// The PNG's bytes as they are put together, in a block that grows.
struct PngBytes {
  ByteBuffer bytes;
  std::size_t used = 0;

  bool Reserve(std::size_t more) {
    if (bytes.size() - used >= more) return true;
    return bytes.Resize(std::max(used + more, bytes.size() * 2));
  }
  // The length and type of a chunk whose data follows; its CRC is put by
  // EndChunk.
  void BeginChunk(const char* type, std::uint32_t length) {
    StoreBe32(bytes.data() + used, length);
    std::memcpy(bytes.data() + used + 4, type, 4);
    used += 8;
  }
  void EndChunk(std::size_t begun) {
    const std::size_t typeAt = begun + 4;
    uLong crc = crc32(0, nullptr, 0);
    crc = crc32(crc, bytes.data() + typeAt, static_cast<uInt>(used - typeAt));
    StoreBe32(bytes.data() + used, static_cast<std::uint32_t>(crc));
    used += 4;
  }
  // A chunk of at most kHeaderBytes of data; room for it was reserved.
  void SmallChunk(const char* type, const std::uint8_t* data, std::size_t length) {
    const std::size_t begun = used;
    BeginChunk(type, static_cast<std::uint32_t>(length));
    std::memcpy(bytes.data() + used, data, length);
    used += length;
    EndChunk(begun);
  }
};

// Our own writer for the fast efforts: the rows filtered as `effort` says,
// compressed by DeflateToZlib.
PictureStatus EncodeFast(const Picture& picture, Layout layout, PngEffort effort, ByteBuffer& png) {
  const std::size_t pixelBytes = layout == Layout::kRgba ? kRgbaBytes : kRgbBytes;
  const std::size_t rowBytes = std::size_t{picture.width} * pixelBytes;
  const std::size_t stride = rowBytes + 1;
  if (picture.height > std::numeric_limits<std::size_t>::max() / stride) {
    return PictureStatus::kOutOfMemory;
  }
  ByteBuffer rows;
  ByteBuffer row;
  if (!rows.Allocate(stride * picture.height) || !row.Allocate(rowBytes)) {
    return PictureStatus::kOutOfMemory;
  }
  const bool sub = effort == PngEffort::kFast;
  bool anyTransparent = false;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::uint8_t* line = rows.data() + std::size_t{y} * stride;
    line[0] = sub ? kPngFilterSub : kPngFilterNone;
    if (!sub) {
      anyTransparent |= FillRow(picture, y, layout, line + 1);
      continue;
    }
    anyTransparent |= FillRow(picture, y, layout, row.data());
    // Each byte less the same channel's byte of the pixel to its left.
    std::memcpy(line + 1, row.data(), pixelBytes);
    const std::uint8_t* raw = row.data();
    for (std::size_t i = pixelBytes; i < rowBytes; ++i) {
      line[1 + i] = static_cast<std::uint8_t>(raw[i] - raw[i - pixelBytes]);
    }
  }
  row.Release();
  const PngRowsLayout rowsLayout = layout == Layout::kRgba ? PngRowsLayout::kRgba
                                   : layout == Layout::kRgbKeyed && anyTransparent
                                       ? PngRowsLayout::kRgbKeyed
                                       : PngRowsLayout::kRgb;
  DeflateScratch scratch;
  std::size_t size = 0;
  const PictureStatus status =
      EncodePngRows(rows.data(), picture.width, picture.height, rowsLayout, png, size, scratch);
  if (status != PictureStatus::kOk) return status;
  return png.Resize(size) ? PictureStatus::kOk : PictureStatus::kOutOfMemory;
}

#if defined(__x86_64__)
// Widens eight pixels at a time with SSSE3's byte shuffle, for processors
// that have it (nearly all x86-64 ones; the baseline does not promise it):
// the channels are split and widened in 16-bit lanes, then shuffled into
// their three-byte places. Gives back how many of the `count` pixels it
// did, a multiple of eight.
__attribute__((target("ssse3"))) std::size_t WidenEights(const std::uint8_t* words,
                                                         std::size_t count, std::uint32_t keyColour,
                                                         std::uint8_t* out, bool& anyTransparent) {
  const __m128i channel = _mm_set1_epi16(kChannelMask);
  const __m128i colour = _mm_set1_epi16(static_cast<short>(kColorMask));
  const __m128i key = _mm_set1_epi16(static_cast<short>(keyColour));
  const __m128i keyValue = _mm_set1_epi16(kPngKeyValue);
  // Bytes 0-15 of the output from red-green pairs and blues, then 16-23;
  // -1 gives 0, for the other part to fill.
  const __m128i pairsFirst = _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10);
  const __m128i bluesFirst =
      _mm_setr_epi8(-1, -1, 0, -1, -1, 2, -1, -1, 4, -1, -1, 6, -1, -1, 8, -1);
  const __m128i pairsSecond =
      _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i bluesSecond =
      _mm_setr_epi8(-1, 10, -1, -1, 12, -1, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  const auto widen = [&](__m128i v, __m128i clear) {
    const __m128i wide = _mm_or_si128(_mm_slli_epi16(v, 3), _mm_srli_epi16(v, 2));
    return _mm_or_si128(_mm_and_si128(clear, keyValue), _mm_andnot_si128(clear, wide));
  };
  __m128i transparent = _mm_setzero_si128();
  std::size_t done = 0;
  for (; done + 8 <= count; done += 8, out += 8 * kRgbBytes) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + done * kPixelSize));
    const __m128i clear = _mm_cmpeq_epi16(_mm_and_si128(w, colour), key);
    transparent = _mm_or_si128(transparent, clear);
    const __m128i red = widen(_mm_and_si128(w, channel), clear);
    const __m128i green = widen(_mm_and_si128(_mm_srli_epi16(w, kGreenShift), channel), clear);
    const __m128i blue = widen(_mm_and_si128(_mm_srli_epi16(w, kBlueShift), channel), clear);
    const __m128i pairs = _mm_or_si128(red, _mm_slli_epi16(green, 8));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out),
        _mm_or_si128(_mm_shuffle_epi8(pairs, pairsFirst), _mm_shuffle_epi8(blue, bluesFirst)));
    _mm_storel_epi64(
        reinterpret_cast<__m128i*>(out + 16),
        _mm_or_si128(_mm_shuffle_epi8(pairs, pairsSecond), _mm_shuffle_epi8(blue, bluesSecond)));
  }
  anyTransparent |= _mm_movemask_epi8(transparent) != 0;
  return done;
}
#endif

}  // namespace

bool WidenPixels(const Picture& picture, std::uint64_t first, std::size_t count,
                 std::uint8_t* out) {
  const std::uint64_t end = first + count;
  const std::uint64_t decodedEnd = std::min(end, std::max(first, picture.decodedPixels));
  const std::uint8_t* words = picture.pixelWords;
  const std::uint16_t key = picture.transparentColor & kColorMask;
  std::uint64_t index = first;
  bool anyTransparent = false;
  if (picture.undecoded == nullptr && index < decodedEnd) {
    // No colour matches a key above 15 bits.
    const std::uint32_t keyColour = picture.keyed ? key : kColorMask + 1;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("ssse3")) {
      const std::size_t done = WidenEights(words + index * kPixelSize, decodedEnd - index,
                                           keyColour, out, anyTransparent);
      index += done;
      out += done * kRgbBytes;
    }
#endif
    // Four bytes stored a pixel, the fourth overwritten by the next one;
    // the last pixel is left to the loop below.
    for (; index + 1 < decodedEnd; ++index) {
      const std::uint32_t colour = LoadLe16(words + index * kPixelSize) & kColorMask;
      const bool transparent = colour == keyColour;
      anyTransparent |= transparent;
      StoreLe32(out, transparent ? kKeyRgb : kWidenedColours.rgb[colour]);
      out += kRgbBytes;
    }
  }
  for (; index < decodedEnd; ++index) {
    const std::uint16_t word =
        static_cast<std::uint16_t>(words[index * kPixelSize] | words[index * kPixelSize + 1] << 8);
    const bool transparent = (picture.undecoded != nullptr && picture.undecoded[index] != 0) ||
                             (picture.keyed && (word & kColorMask) == key);
    anyTransparent |= transparent;
    out[0] = transparent ? kPngKeyValue : kWidened.values[word & kChannelMask];
    out[1] = transparent ? kPngKeyValue : kWidened.values[word >> kGreenShift & kChannelMask];
    out[2] = transparent ? kPngKeyValue : kWidened.values[word >> kBlueShift & kChannelMask];
    out += kRgbBytes;
  }
  // Pixels past the decoded part are transparent.
  std::memset(out, kPngKeyValue, (end - index) * kRgbBytes);
  return anyTransparent || index != end;
}

PictureStatus EncodePngRows(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height,
                            PngRowsLayout layout, ByteBuffer& png, std::size_t& size,
                            DeflateScratch& scratch) {
  if (width == 0 || height == 0) return PictureStatus::kEmpty;
  if (width > kMaxPngDimension || height > kMaxPngDimension) return PictureStatus::kTooLarge;
  const bool alpha = layout == PngRowsLayout::kRgba;
  const std::size_t stride = std::size_t{width} * (alpha ? kRgbaBytes : kRgbBytes) + 1;
  if (height > std::numeric_limits<std::size_t>::max() / stride) {
    return PictureStatus::kOutOfMemory;
  }
  PngBytes out{std::move(png), 0};
  // On failure `png` gets its block back, as it was.
  const auto failed = [&](PictureStatus status) {
    png = std::move(out.bytes);
    return status;
  };
  const std::size_t headers = sizeof kSignature + 4 * kChunkFraming + 2 * kHeaderBytes;
  if (!out.Reserve(headers)) return failed(PictureStatus::kOutOfMemory);
  std::memcpy(out.bytes.data(), kSignature, sizeof kSignature);
  out.used = sizeof kSignature;
  std::uint8_t header[kHeaderBytes] = {};
  StoreBe32(header, width);
  StoreBe32(header + 4, height);
  header[8] = kBitDepth;
  header[9] = alpha ? kColorTypeRgba : kColorTypeRgb;
  // Compression, filter method and interlacing: 0, the only ones and none.
  out.SmallChunk("IHDR", header, kHeaderBytes);
  const std::uint8_t significant[] = {kChannelBits, kChannelBits, kChannelBits, kAlphaBits};
  out.SmallChunk("sBIT", significant, alpha ? 4 : 3);
  if (layout == PngRowsLayout::kRgbKeyed) {
    const std::uint8_t key[] = {0, kPngKeyValue, 0, kPngKeyValue, 0, kPngKeyValue};
    out.SmallChunk("tRNS", key, sizeof key);
  }
  const std::size_t idat = out.used;
  out.used += 8;
  if (!DeflateToZlib(rows, stride * height, out.bytes, out.used, scratch)) {
    return failed(PictureStatus::kOutOfMemory);
  }
  const std::size_t length = out.used - idat - 8;
  if (length > kMaxChunkLength) return failed(PictureStatus::kTooLarge);
  if (!out.Reserve(2 * kChunkFraming)) return failed(PictureStatus::kOutOfMemory);
  out.used = idat;
  out.BeginChunk("IDAT", static_cast<std::uint32_t>(length));
  out.used += length;
  out.EndChunk(idat);
  const std::size_t end = out.used;
  out.BeginChunk("IEND", 0);
  out.EndChunk(end);
  size = out.used;
  png = std::move(out.bytes);
  return PictureStatus::kOk;
}

PictureStatus EncodePng(const Picture& picture, ByteBuffer& png, PngEffort effort,
                        PngTransparency transparency) {
  if (picture.width == 0 || picture.height == 0) return PictureStatus::kEmpty;
  if (picture.width > kMaxPngDimension || picture.height > kMaxPngDimension) {
    return PictureStatus::kTooLarge;
  }
  if (effort != PngEffort::kSmallest && transparency == PngTransparency::kColorKey) {
    // Keyed rows are plain RGB where nothing is transparent: the rows tell
    // whether the key is needed, without a pass of their own.
    return EncodeFast(picture, Layout::kRgbKeyed, effort, png);
  }
  Layout layout = Layout::kRgb;
  if (HasTransparentPixel(picture)) {
    layout = transparency == PngTransparency::kAlpha ? Layout::kRgba : Layout::kRgbKeyed;
  }
  if (effort != PngEffort::kSmallest) return EncodeFast(picture, layout, effort, png);
  ByteBuffer row;
  if (!row.Allocate(std::size_t{picture.width} *
                    (layout == Layout::kRgba ? kRgbaBytes : kRgbBytes))) {
    return PictureStatus::kOutOfMemory;
  }
  PngOutput output;
  const PictureStatus status = EncodeRows(picture, layout, row.data(), output);
  if (status != PictureStatus::kOk) return status;
  if (!output.bytes.Resize(output.size)) return PictureStatus::kOutOfMemory;
  png = std::move(output.bytes);
  return PictureStatus::kOk;
}

}  // namespace kvz
