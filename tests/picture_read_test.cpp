// BMP and PNG files of every kind the readers take become the pixel words
// they show, and the kinds they do not take are refused with a reason.

#include <png.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture/picture.h"
#include "picture/read_picture.h"
#include "picture/write_bmp.h"
#include "picture/write_png.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;

// A count of pixels, far above the largest picture read here (33 x 35 = 1155), so tests that give
// no limit never meet kTooLarge.
constexpr std::uint64_t kNoLimit = 1u << 30;

// The status has to be looked at first: the tests read the picture only after asserting kOk.
struct Read {
  ReadStatus status;
  SourcePicture picture;
};

// ReadPicture fills read.picture in place. The limit counts pixels, width times height, not bytes.
Read ReadBytes(const Bytes& file, std::uint64_t maxPixels = kNoLimit) {
  Read read;
  read.status = ReadPicture(file.data(), file.size(), maxPixels, read.picture);
  return read;
}

// Gives the stored words unmasked, so a comparison also sees bit 15.
std::vector<std::uint16_t> Words(const SourcePicture& picture) {
  std::vector<std::uint16_t> words;
  for (std::size_t i = 0; i < picture.PixelCount(); ++i) words.push_back(picture.Word(i));
  return words;
}

// One flag per pixel, in the order of Words(). Without hasClear every flag is false, and the test
// on hasClear comes first so that the mask is not touched when there is none.
std::vector<bool> Clear(const SourcePicture& picture) {
  std::vector<bool> clear;
  for (std::size_t i = 0; i < picture.PixelCount(); ++i) {
    clear.push_back(picture.hasClear && picture.clear.data()[i] != 0);
  }
  return clear;
}

// ---- PNG files written here with libpng, one per colour type and depth.

struct PngLayout {
  std::string name;
  // One of libpng's PNG_COLOR_TYPE_ values; together with bitDepth it must be a pair that PNG
  // allows.
  int colorType;
  int bitDepth;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk
};

// libpng hands over the file in many pieces, so each call adds to the end of the vector that
// MakePng registered as the io pointer.
void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Sample k of pixel i at the given depth: a pattern that reaches both ends.
unsigned Sample(std::size_t i, unsigned k, int depth) {
  // The largest sample of the depth: 1 for depth 1, 255 for depth 8, 65535 for depth 16.
  const unsigned max = (1u << depth) - 1;
  // At depth 8, pixel 1 gives 37, 37 + 91 = 128 and 37 + 182 = 219 for samples 0, 1 and 2.
  const unsigned value = static_cast<unsigned>((i * 37 + k * 91 + i / 7) % (max + 1));
  // Pixels 0, 11, 22 and so on take the extremes instead: 0 for even samples and the maximum for
  // odd ones. The alpha of such a pixel, sample 1 or 3, is therefore fully opaque.
  return i % 11 == 0 ? (k % 2 ? max : 0) : value;
}

// Samples stored per pixel, which sets the row size and the bit positions in MakePng. A palette
// pixel is a single index, whatever its colour.
std::size_t Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

// Writes a PNG of width x height pixels from Sample() and gives, for each
// pixel, its expected word and whether it is clear.
Bytes MakePng(const PngLayout& layout, std::uint32_t width, std::uint32_t height,
              std::vector<std::uint16_t>& words, std::vector<bool>& clear) {
  Bytes out;
  // libpng needs its order kept: the write function and the header fields first, then palette and
  // tRNS, then png_write_info, the rows and the end.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, &AppendBytes, nullptr);
  png_set_IHDR(png, info, width, height, layout.bitDepth, layout.colorType,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const int depth = layout.bitDepth;
  const unsigned max = (1u << depth) - 1;
  // A palette of 2^depth entries whose colours and alphas follow Sample().
  std::vector<png_color> palette;
  std::vector<png_byte> paletteAlpha;
  if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
    // The casts keep the low 8 bits, so colours wrap in long palettes: entry 29 has green 255 -
    // 261 = -6, stored as 250.
    for (unsigned entry = 0; entry <= max; ++entry) {
      palette.push_back({static_cast<png_byte>(entry * 53), static_cast<png_byte>(255 - entry * 9),
                         static_cast<png_byte>(entry * 200 % 256)});
      // Entries 1, 4, 7 and so on are transparent. The alphas are filled in either way, but count
      // only when a tRNS chunk is written.
      paletteAlpha.push_back(entry % 3 == 1 ? 0 : 255);
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (layout.transparency) {
      png_set_tRNS(png, info, paletteAlpha.data(), static_cast<int>(paletteAlpha.size()), nullptr);
    }
  }
  // tRNS for grey and RGB: the colour of pixel 1 is transparent.
  png_color_16 key{};
  // The key is a raw sample at the file's own depth, not widened to 8 bits. Taking it from a pixel
  // of the picture makes sure at least that pixel is clear.
  if (layout.transparency && layout.colorType == PNG_COLOR_TYPE_GRAY) {
    key.gray = static_cast<png_uint_16>(Sample(1, 0, depth));
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (layout.transparency && layout.colorType == PNG_COLOR_TYPE_RGB) {
    key.red = static_cast<png_uint_16>(Sample(1, 0, depth));
    key.green = static_cast<png_uint_16>(Sample(1, 1, depth));
    key.blue = static_cast<png_uint_16>(Sample(1, 2, depth));
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // Writes the chunks that come before the image data, so everything set on info must be in place
  // by now.
  png_write_info(png, info);

  const std::size_t channels = Channels(layout.colorType);
  // Rounded up to whole bytes: 13 grey pixels of depth 1 take 2 bytes, of depth 4 take 52 bits,
  // which is 7 bytes.
  const std::size_t rowBytes = (std::size_t{width} * channels * depth + 7) / 8;
  // The zeros matter: samples below 16 bits are OR-ed into place, and unused bits at a row's end
  // stay 0.
  std::vector<Bytes> rows(height, Bytes(rowBytes, 0));
  words.clear();
  clear.clear();
  const auto narrow = [depth](unsigned v) {
    // Low depths widen to 8 bits by repeating their bits, as libpng does.
    if (depth == 16) return NarrowChannel16(v);
    // Depth 2 with sample 1 takes four rounds and gives binary 01010101, which is 85. Depth 1
    // turns 1 into 255, and depth 8 takes one round and leaves the value as it is.
    unsigned wide = 0;
    for (int filled = 0; filled < 8; filled += depth) wide = wide << depth | v;
    return NarrowChannel8(wide);
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      // Only the first `channels` entries are set, and each case below reads no more than its
      // colour type has.
      unsigned samples[4];
      for (unsigned k = 0; k < channels; ++k) samples[k] = Sample(i, k, depth);
      std::uint16_t word = 0;
      bool isClear = false;
      switch (layout.colorType) {
        case PNG_COLOR_TYPE_GRAY:
          word = PixelWord(narrow(samples[0]), narrow(samples[0]), narrow(samples[0]));
          // Compared before narrowing, because different samples can narrow to the same 5 bits and
          // only the exact key is transparent.
          isClear = layout.transparency && samples[0] == key.gray;
          break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
          word = PixelWord(narrow(samples[0]), narrow(samples[0]), narrow(samples[0]));
          // Only alpha 0 counts as clear; a partly transparent pixel is expected as opaque.
          isClear = samples[1] == 0;
          break;
        case PNG_COLOR_TYPE_RGB:
          word = PixelWord(narrow(samples[0]), narrow(samples[1]), narrow(samples[2]));
          isClear = layout.transparency && samples[0] == key.red && samples[1] == key.green &&
                    samples[2] == key.blue;
          break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
          word = PixelWord(narrow(samples[0]), narrow(samples[1]), narrow(samples[2]));
          isClear = samples[3] == 0;
          break;
        case PNG_COLOR_TYPE_PALETTE: {
          const png_color& color = palette[samples[0]];
          word = PixelWord(NarrowChannel8(color.red), NarrowChannel8(color.green),
                           NarrowChannel8(color.blue));
          // Without a tRNS chunk the file carries no palette alphas, so paletteAlpha must not
          // count.
          isClear = layout.transparency && paletteAlpha[samples[0]] == 0;
          break;
        }
      }
      words.push_back(word);
      clear.push_back(isClear);
      for (unsigned k = 0; k < channels; ++k) {
        // The sample's first bit within its row. At depth 4, grey pixel 3 starts at bit 12: byte
        // 1, shifted by 8 - 4 - 4 = 0, the low half. Pixel 2 starts at bit 8 and is shifted by 4
        // into the high half.
        const std::size_t bit = (std::size_t{x} * channels + k) * depth;
        Bytes& row = rows[y];
        if (depth == 16) {
          // PNG stores 16-bit samples with the high byte first.
          row[bit / 8] = static_cast<std::uint8_t>(samples[k] >> 8);
          row[bit / 8 + 1] = static_cast<std::uint8_t>(samples[k]);
        } else {
          row[bit / 8] |= static_cast<std::uint8_t>(samples[k] << (8 - depth - bit % 8));
        }
      }
    }
  }
  std::vector<png_bytep> pointers;
  // These pointers go into the row vectors, which must not be resized before the image is written.
  for (Bytes& row : rows) pointers.push_back(row.data());
  // Takes the whole image at once because Adam7 goes over the rows in several passes, which libpng
  // runs itself here.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(PictureRead, PngOfEveryColourTypeAndDepth) {
  std::vector<PngLayout> layouts;
  for (int depth : {1, 2, 4, 8, 16}) {
    layouts.push_back({"grey " + std::to_string(depth), PNG_COLOR_TYPE_GRAY, depth});
    layouts.push_back(
        {"grey tRNS " + std::to_string(depth), PNG_COLOR_TYPE_GRAY, depth, false, true});
    if (depth <= 8) {
      layouts.push_back({"palette " + std::to_string(depth), PNG_COLOR_TYPE_PALETTE, depth});
      layouts.push_back(
          {"palette tRNS " + std::to_string(depth), PNG_COLOR_TYPE_PALETTE, depth, false, true});
    }
  }
  // PNG allows RGB and the alpha types only at depths 8 and 16, and palettes only up to 8, hence
  // the separate loops.
  for (int depth : {8, 16}) {
    const std::string d = std::to_string(depth);
    layouts.push_back({"grey+alpha " + d, PNG_COLOR_TYPE_GRAY_ALPHA, depth});
    layouts.push_back({"RGB " + d, PNG_COLOR_TYPE_RGB, depth});
    layouts.push_back({"RGB tRNS " + d, PNG_COLOR_TYPE_RGB, depth, false, true});
    layouts.push_back({"RGBA " + d, PNG_COLOR_TYPE_RGB_ALPHA, depth});
    layouts.push_back({"RGBA interlaced " + d, PNG_COLOR_TYPE_RGB_ALPHA, depth, true});
  }
  for (const PngLayout& layout : layouts) {
    std::vector<std::uint16_t> words;
    std::vector<bool> clear;
    // A width of 13 makes rows of depth 1, 2 and 4 end inside a byte for single-channel types (13,
    // 26 and 52 bits), so the reader must skip the unused bits.
    const Bytes file = MakePng(layout, 13, 7, words, clear);
    const Read read = ReadBytes(file);
    ASSERT_EQ(read.status, ReadStatus::kOk) << layout.name;
    EXPECT_EQ(read.picture.width, 13u) << layout.name;
    EXPECT_EQ(read.picture.height, 7u) << layout.name;
    // Clear pixels are compared too, so the reader has to keep the colour stored under them.
    EXPECT_EQ(Words(read.picture), words) << layout.name;
    EXPECT_EQ(Clear(read.picture), clear) << layout.name;
  }
}

// Every 5-bit value of each channel, and key-coloured pixels.
Bytes AllChannelValues(std::uint32_t width, std::uint32_t height) {
  Bytes pixels;
  for (std::uint32_t i = 0; i < width * height; ++i) {
    // Pixel 37 has 5 in the low field, 1 in the middle and 259 % 32 = 3 in the high one: 0x0C25.
    // The words repeat after 1024 pixels, so 33 x 35 pixels cover every pair of the lower two
    // fields.
    const auto word =
        static_cast<std::uint16_t>((i % 32) | (i / 32 % 32) << 5 | (i * 7 % 32) << 10);
    pixels.push_back(static_cast<std::uint8_t>(word));
    // Low byte first, as Picture reads its words, with bit 15 set on every fifth pixel.
    pixels.push_back(static_cast<std::uint8_t>(word >> 8 | (i % 5 == 0 ? 0x80 : 0)));
  }
  return pixels;
}

TEST(PictureRead, WhatTheWritersWriteComesBack) {
  const std::uint32_t width = 33;
  const std::uint32_t height = 35;
  const Bytes pixels = AllChannelValues(width, height);
  Picture picture;
  picture.width = width;
  picture.height = height;
  // The picture only points at the bytes, so `pixels` must outlive it.
  picture.pixelWords = pixels.data();
  // The key is the colour of pixel 3: 3 | 21 << 10 = 0x5403. Pixel 1027 repeats it, so transparent
  // pixels are sure to occur.
  picture.transparentColor = static_cast<std::uint16_t>(pixels[6] | (pixels[7] & 0x7F) << 8);
  picture.decodedPixels = picture.PixelCount();

  ByteBuffer bmp;
  ASSERT_EQ(EncodeBmp(picture, bmp), PictureStatus::kOk);
  const Read fromBmp = ReadBytes(Bytes(bmp.data(), bmp.data() + bmp.size()));
  ASSERT_EQ(fromBmp.status, ReadStatus::kOk);
  // The 16-bit BMP has no transparency to give back; key-coloured pixels return as plain colours.
  EXPECT_FALSE(fromBmp.picture.hasClear);
  // Word for word, except that key-coloured pixels lose their mark.
  for (std::size_t i = 0; i < picture.PixelCount(); ++i) {
    const std::uint16_t word = picture.Word(i);
    const std::uint16_t expected = picture.IsKeyColored(word) ? word & kColorMask : word;
    ASSERT_EQ(fromBmp.picture.Word(i), expected) << "pixel " << i;
  }

  ByteBuffer png;
  ASSERT_EQ(EncodePng(picture, png), PictureStatus::kOk);
  const Read fromPng = ReadBytes(Bytes(png.data(), png.data() + png.size()));
  ASSERT_EQ(fromPng.status, ReadStatus::kOk);
  for (std::size_t i = 0; i < picture.PixelCount(); ++i) {
    const std::uint16_t word = picture.Word(i);
    const bool key = picture.IsKeyColored(word);
    // Reads the mask directly, which relies on the key pixels having made the reader fill it.
    ASSERT_EQ(fromPng.picture.clear.data()[i] != 0, key) << "pixel " << i;
    if (!key) {
      // The PNG holds colours only, so bit 15 does not come back. The colour under transparent
      // pixels is left unchecked.
      ASSERT_EQ(fromPng.picture.Word(i), word & kColorMask) << "pixel " << i;
    }
  }
}

// ---- BMP files made by hand.

struct BmpLayout {
  // The header size field alone; MakeBmp lays out the fields of a 40-byte header whatever it says.
  std::uint32_t infoSize = 40;
  std::uint16_t bitCount = 24;
  // As in the BMP format: 0 is BI_RGB, 1 is 8-bit run-length and 3 is BI_BITFIELDS.
  std::uint32_t compression = 0;
  std::vector<std::uint32_t> masks;  // written at byte 54 on
  std::int32_t width = 3;
  std::int32_t height = 2;  // negative: top-down
};

// Stores the low `bytes` bytes of value, lowest first, over bytes that must already exist in
// `out`.
void PutLe(Bytes& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// Headers and the rows as given (each row already padded).
Bytes MakeBmp(const BmpLayout& layout, const std::vector<Bytes>& rows) {
  // Room for the masks, which start at byte 54, even when infoSize does not count them: 40 with
  // three masks gives 14 + 52 = 66. A 124-byte header already spans them and gives 138, and
  // infoSize 12 still gets 54.
  const std::size_t offset =
      14 + std::max<std::size_t>(layout.infoSize, 40 + 4 * layout.masks.size());
  Bytes out(offset, 0);
  out[0] = 'B';
  out[1] = 'M';
  PutLe(out, 10, offset, 4);
  PutLe(out, 14, layout.infoSize, 4);
  // The cast keeps the two's complement bits, so a height of -1 is stored as 0xFFFFFFFF.
  PutLe(out, 18, static_cast<std::uint32_t>(layout.width), 4);
  PutLe(out, 22, static_cast<std::uint32_t>(layout.height), 4);
  PutLe(out, 26, 1, 2);
  PutLe(out, 28, layout.bitCount, 2);
  PutLe(out, 30, layout.compression, 4);
  for (std::size_t k = 0; k < layout.masks.size(); ++k) PutLe(out, 54 + 4 * k, layout.masks[k], 4);
  for (const Bytes& row : rows) out.insert(out.end(), row.begin(), row.end());
  // Comes last because the file size is known only once the rows are in.
  PutLe(out, 2, out.size(), 4);
  return out;
}

TEST(PictureRead, BmpOf24And32Bits) {
  // 24 bits, bottom-up, a width of 3 (9 bytes, padded to 12).
  const Bytes bottom = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};  // red, green, blue
  const Bytes top = {8, 8, 8, 128, 64, 32, 255, 255, 255, 0, 0, 0};
  // Rows are given in file order, so the bottom row goes first; the expected words start with the
  // top one. Each pixel's bytes are blue, green, red.
  const Read rgb = ReadBytes(MakeBmp({}, {bottom, top}));
  ASSERT_EQ(rgb.status, ReadStatus::kOk);
  const std::uint16_t grey = NarrowChannel8(8);
  EXPECT_EQ(Words(rgb.picture),
            (std::vector<std::uint16_t>{
                PixelWord(grey, grey, grey),
                PixelWord(NarrowChannel8(32), NarrowChannel8(64), NarrowChannel8(128)), 0x7FFF,
                PixelWord(31, 0, 0), PixelWord(0, 31, 0), PixelWord(0, 0, 31)}));
  EXPECT_FALSE(rgb.picture.hasClear);

  // 32 bits BI_RGB, top-down: a fourth byte of 0 is clear once any is set...
  BmpLayout spec32;
  spec32.bitCount = 32;
  spec32.height = -1;
  const Read withAlpha = ReadBytes(MakeBmp(spec32, {{1, 2, 3, 0, 255, 255, 255, 9, 0, 0, 0, 255}}));
  ASSERT_EQ(withAlpha.status, ReadStatus::kOk);
  // Alpha 9 is not clear: only 0 is.
  EXPECT_EQ(Clear(withAlpha.picture), (std::vector<bool>{true, false, false}));
  // ... and padding when all are 0.
  const Read noAlpha = ReadBytes(MakeBmp(spec32, {{1, 2, 3, 0, 255, 255, 255, 0, 0, 0, 0, 0}}));
  ASSERT_EQ(noAlpha.status, ReadStatus::kOk);
  EXPECT_FALSE(noAlpha.picture.hasClear);
  EXPECT_EQ(Words(noAlpha.picture)[1], 0x7FFF);

  // A version 5 header with an alpha mask: alpha 0 is clear.
  BmpLayout v5 = spec32;
  v5.infoSize = 124;
  v5.compression = 3;
  v5.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  const Read v5Read = ReadBytes(MakeBmp(v5, {{0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 0}}));
  ASSERT_EQ(v5Read.status, ReadStatus::kOk);
  // The bytes 0, 0, 255, 255 form 0xFF0000FF, whose red of 255 becomes 31 in the low bits. The
  // second pixel has alpha 0 and still keeps its red.
  EXPECT_EQ(Words(v5Read.picture), (std::vector<std::uint16_t>{31, 31, 0}));
  EXPECT_EQ(Clear(v5Read.picture), (std::vector<bool>{false, true, true}));

  // 16 bits BI_BITFIELDS 5-5-5, as BI_RGB: red and blue swap, bit 15 stays.
  BmpLayout fields16;
  fields16.bitCount = 16;
  fields16.compression = 3;
  fields16.width = 2;
  fields16.height = 1;
  fields16.masks = {0x7C00, 0x03E0, 0x001F};
  // The words are 0x801F, blue with bit 15, and 0x7C00, red. Blue moves to bits 10-14 and gives
  // 0xFC00; red moves to the low bits and gives 0x001F.
  const Read r16 = ReadBytes(MakeBmp(fields16, {{0x1F, 0x80, 0x00, 0x7C}}));
  ASSERT_EQ(r16.status, ReadStatus::kOk);
  EXPECT_EQ(Words(r16.picture), (std::vector<std::uint16_t>{0xFC00, 0x001F}));
}

TEST(PictureRead, RefusesWithAReason) {
  const Bytes row = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
  struct Case {
    std::string name;
    Bytes file;
    ReadStatus status;
  };
  BmpLayout palette;
  palette.bitCount = 8;
  BmpLayout rle;
  rle.compression = 1;
  BmpLayout masks565;
  masks565.bitCount = 16;
  masks565.compression = 3;
  // The case gives 12 bytes of rows where 3 x 2 pixels of 16 bits need 16, so the unsupported
  // masks must be reported ahead of the missing data.
  masks565.masks = {0xF800, 0x07E0, 0x001F};
  BmpLayout core;
  core.infoSize = 12;
  BmpLayout zeroWidth;
  zeroWidth.width = 0;
  // 54 header bytes and two rows of 12 make 78. The cut cases lose one byte of the last row, or
  // stop at byte 30 inside the header.
  const Bytes whole = MakeBmp({}, {row, row});
  std::vector<Case> cases = {
      {"empty", {}, ReadStatus::kUnknownFormat},
      {"text", {'h', 'e', 'l', 'l', 'o'}, ReadStatus::kUnknownFormat},
      {"8-bit palette", MakeBmp(palette, {row, row}), ReadStatus::kUnsupportedBmp},
      {"run-length BMP", MakeBmp(rle, {row, row}), ReadStatus::kUnsupportedBmp},
      {"5-6-5 masks", MakeBmp(masks565, {row}), ReadStatus::kUnsupportedBmp},
      {"core header", MakeBmp(core, {row, row}), ReadStatus::kUnsupportedBmp},
      {"width 0", MakeBmp(zeroWidth, {row, row}), ReadStatus::kDamagedBmp},
      {"rows cut short", Bytes(whole.begin(), whole.end() - 1), ReadStatus::kDamagedBmp},
      {"header cut short", Bytes(whole.begin(), whole.begin() + 30), ReadStatus::kDamagedBmp},
  };
  std::vector<std::uint16_t> words;
  std::vector<bool> clear;
  const Bytes png = MakePng({"RGB", PNG_COLOR_TYPE_RGB, 8}, 5, 5, words, clear);
  // The last 20 bytes are the 12 of IEND, the 4 of the IDAT checksum and 4 of the compressed data.
  cases.push_back({"PNG cut short", Bytes(png.begin(), png.end() - 20), ReadStatus::kDamagedPng});
  Bytes badCrc = png;
  // Bytes 29 to 32 hold the checksum of IHDR, so the header fields stay intact and only the
  // checksum comparison can notice the change.
  badCrc[30] ^= 0xFF;  // inside IHDR
  cases.push_back({"PNG with a bad IHDR", badCrc, ReadStatus::kDamagedPng});
  for (const Case& c : cases) EXPECT_EQ(ReadBytes(c.file).status, c.status) << c.name;

  // The limit is inclusive: 3 x 2 pixels pass with 6 and fail with 5, and 5 x 5 pass with 25 and
  // fail with 24.
  EXPECT_EQ(ReadBytes(whole, 5).status, ReadStatus::kTooLarge);
  EXPECT_EQ(ReadBytes(whole, 6).status, ReadStatus::kOk);
  EXPECT_EQ(ReadBytes(png, 24).status, ReadStatus::kTooLarge);
  EXPECT_EQ(ReadBytes(png, 25).status, ReadStatus::kOk);
}

TEST(PictureRead, KeyColourIsTheFirstUnusedOne) {
  SourcePicture picture;
  picture.width = 4;
  picture.height = 1;
  // Two bytes per word and one mask byte per pixel.
  ASSERT_TRUE(picture.words.Allocate(8) && picture.clear.Allocate(4));
  const std::uint16_t words[] = {0x0000, 0x8001, 0x0003, 0x0002};
  for (std::size_t i = 0; i < 4; ++i) picture.SetWord(i, words[i]);
  const std::uint8_t clear[] = {0, 0, 0, 1};
  std::copy(clear, clear + 4, picture.clear.data());
  picture.hasClear = true;
  // Not a 15-bit colour, so a result of 2 can only have been written by the call.
  std::uint16_t key = 0xFFFF;
  // 0, 1 (bit 15 aside) and 3 are used; the clear pixel's 2 is not.
  ASSERT_TRUE(FirstUnusedColor(picture, key));
  EXPECT_EQ(key, 2);
  // A colour other than the one found, to show that ApplyKey uses its argument and changes clear
  // pixels only.
  ApplyKey(picture, 0x7777);
  EXPECT_EQ(Words(picture), (std::vector<std::uint16_t>{0x0000, 0x8001, 0x0003, 0x7777}));

  SourcePicture every;
  every.width = 32768;
  every.height = 1;
  ASSERT_TRUE(every.words.Allocate(2 * 32768));
  for (std::size_t i = 0; i < 32768; ++i) every.SetWord(i, static_cast<std::uint16_t>(i));
  // All 2^15 colours are in use, so no key is left and the caller must cope with false.
  EXPECT_FALSE(FirstUnusedColor(every, key));
}

}  // namespace
}  // namespace kvz
