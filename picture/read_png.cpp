// PNG files through libpng: every colour type and bit depth is expanded to
// RGBA of 8 or 16 bits per channel (palette entries, grey levels and tRNS
// transparency included), and no colour correction is applied.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <limits>

#include "picture/read_picture.h"

namespace kvz {
namespace {

constexpr std::size_t kRgbaChannels = 4;
constexpr int kEightBits = 8;
constexpr int kSixteenBits = 16;
constexpr unsigned kOpaque16 = 0xFFFF;

struct PngInput {
  const std::uint8_t* next;
  std::size_t left;
};

// libpng's errors end in a jump back to ReadPng, with no message: the
// library writes nothing to any stream.
[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep data, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->left < length) png_error(png, "cut short");
  std::memcpy(data, input->next, length);
  input->next += length;
  input->left -= length;
}

// Reads the rows into `rows` (RGBA, 8 or 16 bits a channel, as `depth`
// says); kept apart from the conversion so that nothing with a destructor
// lives between setjmp and a jump to it.
ReadStatus ReadRows(png_structp png, png_infop info, std::uint64_t maxPixels, ByteBuffer& rows,
                    ByteBuffer& pointers, std::uint32_t& width, std::uint32_t& height, int& depth) {
  if (setjmp(png_jmpbuf(png)) != 0) return ReadStatus::kDamagedPng;
  // The limit that matters is the caller's, checked below.
  png_set_user_limits(png, std::numeric_limits<std::int32_t>::max(),
                      std::numeric_limits<std::int32_t>::max());
  png_read_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  if (std::uint64_t{width} * height > maxPixels) return ReadStatus::kTooLarge;
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  const int bitDepth = png_get_bit_depth(png, info);
  depth = bitDepth == kSixteenBits ? kSixteenBits : kEightBits;
  png_set_add_alpha(png, depth == kSixteenBits ? kOpaque16 : 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  if (rowBytes != std::size_t{width} * kRgbaChannels * static_cast<std::size_t>(depth / 8)) {
    return ReadStatus::kDamagedPng;
  }
  if (!rows.Allocate(rowBytes * height) || !pointers.Allocate(sizeof(png_bytep) * height)) {
    return ReadStatus::kOutOfMemory;
  }
  auto* rowPointers = reinterpret_cast<png_bytep*>(pointers.data());
  for (std::uint32_t y = 0; y < height; ++y) rowPointers[y] = rows.data() + rowBytes * y;
  png_read_image(png, rowPointers);
  png_read_end(png, nullptr);
  return ReadStatus::kOk;
}

}  // namespace

ReadStatus ReadPng(const std::uint8_t* file, std::size_t size, std::uint64_t maxPixels,
                   SourcePicture& picture) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &OnError, &OnWarning);
  if (png == nullptr) return ReadStatus::kOutOfMemory;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return ReadStatus::kOutOfMemory;
  }
  PngInput input{file, size};
  png_set_read_fn(png, &input, &OnRead);
  ByteBuffer rows;
  ByteBuffer pointers;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = kEightBits;
  const ReadStatus status = ReadRows(png, info, maxPixels, rows, pointers, width, height, depth);
  png_destroy_read_struct(&png, &info, nullptr);
  picture.width = width;
  picture.height = height;
  if (status != ReadStatus::kOk) return status;

  const std::size_t pixels = picture.PixelCount();
  if (!picture.words.Allocate(pixels * 2) || !picture.clear.Allocate(pixels)) {
    return ReadStatus::kOutOfMemory;
  }
  picture.hasClear = false;
  const std::uint8_t* in = rows.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint16_t word;
    bool clear;
    if (depth == kSixteenBits) {
      // Samples are big-endian.
      const auto sample = [in](std::size_t k) { return unsigned{in[2 * k]} << 8 | in[2 * k + 1]; };
      word = PixelWord(NarrowChannel16(sample(0)), NarrowChannel16(sample(1)),
                       NarrowChannel16(sample(2)));
      clear = sample(3) == 0;
      in += 2 * kRgbaChannels;
    } else {
      word = PixelWord(NarrowChannel8(in[0]), NarrowChannel8(in[1]), NarrowChannel8(in[2]));
      clear = in[3] == 0;
      in += kRgbaChannels;
    }
    picture.SetWord(i, word);
    picture.clear.data()[i] = clear ? 1 : 0;
    picture.hasClear = picture.hasClear || clear;
  }
  return ReadStatus::kOk;
}

}  // namespace kvz
