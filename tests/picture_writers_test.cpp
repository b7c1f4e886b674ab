// The picture writers: the BMP and PNG bytes of whole pictures and of
// pictures with pixels not decoded, read back by libpng's reader and by
// hand against colours worked out here.

#include <png.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/byte_buffer.h"
#include "image/image_file.h"
#include "picture/picture.h"
#include "picture/write_bmp.h"
#include "picture/write_png.h"
#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

using test::Bytes;
using Words = std::vector<std::uint16_t>;

struct Rgba {
  std::uint8_t r, g, b, a;
  // Lets whole vectors of pixels be compared in one expectation.
  bool operator==(const Rgba&) const = default;
};

// Used by GoogleTest to print a mismatch. The int conversions are needed because a uint8_t would
// print as a character.
std::ostream& operator<<(std::ostream& out, const Rgba& p) {
  return out << "(" << int{p.r} << ", " << int{p.g} << ", " << int{p.b} << ", " << int{p.a} << ")";
}

// A 5-bit value with its top 3 bits repeated below it.
std::uint8_t Widen(unsigned v) { return static_cast<std::uint8_t>(v * 8 + v / 4); }

// What a pixel word looks like: red in bits 0-4, green 5-9, blue 10-14,
// each widened to 8 bits.
Rgba Expected(std::uint16_t word, std::uint8_t alpha) {
  // Bit 15 has no influence. 0x7C1F becomes (255, 0, 255), as 31 * 8 + 31 / 4 = 255, and 0x8421
  // becomes (8, 8, 8).
  return {Widen(word & 31u), Widen(word >> 5 & 31u), Widen(word >> 10 & 31u), alpha};
}

struct PngRead {
  std::uint32_t width = 0, height = 0;
  // Starts at -1 because 0 is a real colour type, grey.
  int colorType = -1, bitDepth = 0;
  std::vector<std::string> chunks;  // names, in file order
  Bytes sbit;                       // the sBIT chunk's data
  Bytes trns;                       // the tRNS chunk's data
  std::vector<Rgba> pixels;         // for RGB, alpha 0 on the tRNS colour, else 255
};

std::uint32_t Be32(const std::uint8_t* b) {
  // Each byte is widened to 32 bits before its shift; a plain int could not hold a top byte of
  // 0x80 or more shifted by 24.
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The read position for libpng's callback; `at` never passes `size`.
struct Memory {
  const std::uint8_t* data;
  std::size_t size, at;
};

// Goes over the bytes twice: by hand for the chunk names and raw chunk data, then through libpng
// for the pixels. The result owns copies, so the buffer can be encoded into again afterwards.
PngRead ReadPng(const ByteBuffer& png) {
  PngRead read;
  // The chunks, walked by hand.
  const std::uint8_t* bytes = png.data();
  EXPECT_GE(png.size(), 8u);
  EXPECT_EQ(std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8), 0);
  // A chunk is 4 bytes of length, 4 of name, the data and 4 of checksum, so 12 bytes is the least
  // that can be left. IHDR with its 13 data bytes leads from 8 to 33.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = Be32(bytes + at);
    const std::string name(reinterpret_cast<const char*>(bytes + at + 4), 4);
    read.chunks.push_back(name);
    if (name == "sBIT") read.sbit.assign(bytes + at + 8, bytes + at + 8 + length);
    if (name == "tRNS") read.trns.assign(bytes + at + 8, bytes + at + 8 + length);
    at += 12 + length;
  }
  // The pixels, by libpng's reader, with no transformation.
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(reader);
  Memory memory{png.data(), png.size(), 0};
  png_set_read_fn(reader, &memory, [](png_structp p, png_bytep out, png_size_t n) {
    auto* m = static_cast<Memory*>(png_get_io_ptr(p));
    // Subtracting first cannot wrap, as `at` stays within `size`; adding n to `at` might.
    if (m->size - m->at < n) png_error(p, "short");
    std::memcpy(out, m->data + m->at, n);
    m->at += n;
  });
  // Must come before png_read_info, which checks the size in IHDR. libpng's default limit of a
  // million a side would refuse the 1100000-pixel row tested below.
  png_set_user_limits(reader, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(reader, info);
  read.width = png_get_image_width(reader, info);
  read.height = png_get_image_height(reader, info);
  read.colorType = png_get_color_type(reader, info);
  read.bitDepth = png_get_bit_depth(reader, info);
  const std::size_t channels = png_get_channels(reader, info);
  std::vector<std::uint8_t> row(png_get_rowbytes(reader, info));
  for (std::uint32_t y = 0; y < read.height; ++y) {
    // One call per row is enough only because the pictures are not interlaced.
    png_read_row(reader, row.data(), nullptr);
    for (std::uint32_t x = 0; x < read.width; ++x) {
      // Steps one byte per channel, which holds for samples of 8 bits.
      const std::uint8_t* p = row.data() + x * channels;
      // tRNS of an RGB picture: three 16-bit samples, the colour that is
      // transparent.
      const bool keyed = read.trns.size() == 6 && p[0] == read.trns[1] && p[1] == read.trns[3] &&
                         p[2] == read.trns[5] && read.trns[0] == 0 && read.trns[2] == 0 &&
                         read.trns[4] == 0;
      // In tRNS the low bytes of the three samples are at 1, 3 and 5, and the high bytes must be 0
      // to match 8-bit samples. {0, 1, 0, 1, 0, 1} therefore names the colour (1, 1, 1).
      const std::uint8_t opaque = keyed ? 0 : 255;
      // RGBA pixels bring their own alpha; RGB pixels get the one worked out from tRNS.
      read.pixels.push_back({p[0], p[1], p[2], channels == 4 ? p[3] : opaque});
    }
  }
  png_read_end(reader, nullptr);
  png_destroy_read_struct(&reader, &info, nullptr);
  return read;
}

// The picture points into `words`, which must outlive it. The fields `undecoded` and `keyed` keep
// their defaults unless a test sets them afterwards.
Picture PictureOver(const Bytes& words, std::uint32_t width, std::uint32_t height,
                    std::uint16_t key, std::uint64_t decoded) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.pixelWords = words.data();
  picture.transparentColor = key;
  picture.decodedPixels = decoded;
  return picture;
}

// Every value of every channel, and bit 15 on some pixels.
Words AllChannelValues() {
  Words words;
  for (unsigned v = 0; v < 32; ++v) {
    // For v = 1 this is 1 | 30 << 5 | 7 << 10 = 0x1FC1. As 7 is odd, v * 7 % 32 also takes every
    // value once.
    words.push_back(static_cast<std::uint16_t>(v | (31 - v) << 5 | (v * 7 % 32) << 10 |
                                               (v % 3 == 0 ? 0x8000 : 0)));
  }
  return words;
}

TEST(PngWriter, WholePictureWithoutKeyPixelsIsRgbWithFiveSignificantBits) {
  const Words words = AllChannelValues();
  const Bytes bytes = test::PixelBytes(words);
  ByteBuffer png;
  // Width 1 and 8 x 4: a single column, and rows of several pixels; with
  // either effort the pixels are the same.
  for (const PngEffort effort :
       {PngEffort::kSmallest, PngEffort::kFast, PngEffort::kFastUnfiltered}) {
    for (const std::uint32_t width : {1u, 8u}) {
      SCOPED_TRACE(width);
      SCOPED_TRACE(static_cast<int>(effort));
      // The 32 words make 1 x 32 or 8 x 4 pixels, with none left over.
      const std::uint32_t height = static_cast<std::uint32_t>(words.size()) / width;
      // Key 0x7FFF cannot match: it needs red and green both 31, while here they add up to 31.
      // That is what keeps the result free of transparency.
      ASSERT_EQ(EncodePng(PictureOver(bytes, width, height, 0x7FFF, words.size()), png, effort),
                PictureStatus::kOk);
      const PngRead read = ReadPng(png);
      // The exact list also shows that no tRNS is written when nothing is transparent.
      EXPECT_EQ(read.chunks, (std::vector<std::string>{"IHDR", "sBIT", "IDAT", "IEND"}));
      EXPECT_EQ(read.sbit, (Bytes{5, 5, 5}));
      EXPECT_EQ((std::pair{read.width, read.height}), (std::pair{width, height}));
      EXPECT_EQ((std::pair{read.colorType, read.bitDepth}), (std::pair{PNG_COLOR_TYPE_RGB, 8}));
      ASSERT_EQ(read.pixels.size(), words.size());
      for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(read.pixels[i], Expected(words[i], 255)) << "pixel " << i;
        // The 5-bit value comes back from the top bits, as sBIT says.
        EXPECT_EQ(read.pixels[i].r >> 3, words[i] & 31);
      }
    }
  }
}

TEST(PngWriter, KeyColouredAndUndecodedPixelsAreTransparent) {
  // Key 0x8005 matches 0x0005 and 0x8005 on their low 15 bits only.
  const Words words = {0x0005, 0x8005, 0x0006, 0x7C1F, 0x03E0, 0x8421};
  const Bytes bytes = test::PixelBytes(words);
  // Marks pixel 3 alone; a non-zero byte means not decoded, whatever `decoded` says.
  const std::uint8_t mask[] = {0, 0, 0, 1, 0, 0};
  const struct {
    const char* note;
    std::uint16_t key;
    // Pixels from this index on count as not decoded.
    std::uint64_t decoded;
    const std::uint8_t* undecoded;
    std::vector<Rgba> pixels;
    // Defaults to true; the one case that sets it to false has a key that two pixels match, and
    // they must stay opaque.
    bool keyed = true;
  } cases[] = {
      {"key pixels",
       0x8005,
       6,
       nullptr,
       {Expected(0x0005, 0), Expected(0x8005, 0), Expected(0x0006, 255), Expected(0x7C1F, 255),
        Expected(0x03E0, 255), Expected(0x8421, 255)}},
      {"the last pixels not decoded",
       0x1234,
       4,
       nullptr,
       {Expected(0x0005, 255),
        Expected(0x8005, 255),
        Expected(0x0006, 255),
        Expected(0x7C1F, 255),
        {0, 0, 0, 0},
        {0, 0, 0, 0}}},
      {"no key: only the pixel marked is transparent",
       0x0005,
       6,
       mask,
       {Expected(0x0005, 255),
        Expected(0x8005, 255),
        Expected(0x0006, 255),
        {0, 0, 0, 0},
        Expected(0x03E0, 255),
        Expected(0x8421, 255)},
       false},
      {"a pixel marked not decoded",
       0x1234,
       6,
       mask,
       {Expected(0x0005, 255),
        Expected(0x8005, 255),
        Expected(0x0006, 255),
        {0, 0, 0, 0},
        Expected(0x03E0, 255),
        Expected(0x8421, 255)}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    Picture picture = PictureOver(bytes, 3, 2, entry.key, entry.decoded);
    picture.undecoded = entry.undecoded;
    picture.keyed = entry.keyed;
    ByteBuffer png;
    ASSERT_EQ(EncodePng(picture, png), PictureStatus::kOk);
    const PngRead read = ReadPng(png);
    EXPECT_EQ(read.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
    // The fourth value says that alpha has one significant bit: it is either 0 or 255.
    EXPECT_EQ(read.sbit, (Bytes{5, 5, 5, 1}));
    // With alpha, key-coloured pixels keep their colour under alpha 0, while undecoded ones are
    // all zeros.
    EXPECT_EQ(read.pixels, entry.pixels);

    // With the colour key: RGB, the transparent pixels (1, 1, 1) and named
    // by tRNS, the others as with alpha.
    ASSERT_EQ(EncodePng(picture, png, PngEffort::kFast, PngTransparency::kColorKey),
              PictureStatus::kOk);
    const PngRead keyed = ReadPng(png);
    EXPECT_EQ(keyed.chunks, (std::vector<std::string>{"IHDR", "sBIT", "tRNS", "IDAT", "IEND"}));
    EXPECT_EQ(keyed.colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(keyed.sbit, (Bytes{5, 5, 5}));
    EXPECT_EQ(keyed.trns, (Bytes{0, 1, 0, 1, 0, 1}));
    ASSERT_EQ(keyed.pixels.size(), entry.pixels.size());
    for (std::size_t i = 0; i < entry.pixels.size(); ++i) {
      const Rgba& expected = entry.pixels[i];
      // Widened 5-bit values are 0, 8, 16 and so on, never 1, so no opaque pixel can be mistaken
      // for the key colour (1, 1, 1).
      const Rgba keyedColour{1, 1, 1, 0};
      EXPECT_EQ(keyed.pixels[i], expected.a == 0 ? keyedColour : expected) << "pixel " << i;
    }
  }
}

TEST(PngWriter, RowsWidenEachPixelOrMarkItTransparentFromAnyStartForAnyLength) {
  // Words of every kind, the key among them with bit 15 clear and set; the
  // lengths cross the eight pixels the widener can take at once.
  const std::uint16_t key = 0x1234;
  // A fixed seed gives the same words on every run, so a failure can be repeated.
  std::mt19937 random(5);
  Words words(120);
  for (auto& word : words) {
    // About one word in four gets the key colour, so runs of eight mix transparent and opaque
    // pixels.
    const bool keyColoured = random() % 4 == 0;
    word =
        static_cast<std::uint16_t>(keyColoured ? key | (random() % 2 == 0 ? 0x8000 : 0) : random());
  }
  const Bytes bytes = test::PixelBytes(words);
  for (const bool keyed : {true, false}) {
    // 120 decodes everything; 29 ends the decoded pixels inside many of the runs. From 21, the
    // first eight pixels, 21 to 28, are decoded and the ninth is not.
    for (const std::uint64_t decoded : {std::uint64_t{120}, std::uint64_t{29}}) {
      for (const std::uint64_t first : {0u, 1u, 7u, 21u}) {
        // Starts at 0, where nothing may be written and the result is false. The furthest run ends
        // at 21 + 41 = 62, well within the 120 words.
        for (std::size_t count = 0; count <= 41; ++count) {
          Picture picture = PictureOver(bytes, 120, 1, key, decoded);
          picture.keyed = keyed;
          Bytes out(count * 3 + 1, 0xEE);  // the last byte must stay
          // The return value tells whether any pixel of this run came out transparent, not of the
          // whole picture.
          const bool transparent = WidenPixels(picture, first, count, out.data());
          bool anyExpected = false;
          for (std::size_t k = 0; k < count; ++k) {
            const std::uint64_t index = first + k;
            const std::uint16_t word = words[index];
            // Undecoded pixels are transparent even when `keyed` is false; the key comparison
            // leaves bit 15 out.
            const bool clear = index >= decoded || (keyed && (word & 0x7FFF) == key);
            anyExpected |= clear;
            const Rgba rgb = clear ? Rgba{1, 1, 1, 0} : Expected(word, 0);
            // WidenPixels writes three bytes a pixel and no alpha, so alpha is 0 on both sides and
            // only the colours are compared.
            ASSERT_EQ((Rgba{out[3 * k], out[3 * k + 1], out[3 * k + 2], 0}), rgb)
                << "pixel " << index << " of " << count << " from " << first;
          }
          // Shows that the widener, even when it takes eight pixels at once, does not write past
          // the end of a run.
          EXPECT_EQ(out[count * 3], 0xEE);
          EXPECT_EQ(transparent, anyExpected);
        }
      }
    }
  }
}

TEST(PngWriter, SizesAtTheFormatsLimits) {
  ByteBuffer png;
  // Holds no pixels, so the sizes have to be refused before any word is read.
  const Bytes none;
  EXPECT_EQ(EncodePng(PictureOver(none, 0, 5, 0, 0), png), PictureStatus::kEmpty);
  EXPECT_EQ(EncodePng(PictureOver(none, 5, 0, 0, 0), png), PictureStatus::kEmpty);
  // PNG sizes go up to 2^31 - 1, and this width is one more.
  EXPECT_EQ(EncodePng(PictureOver(none, 0x80000000u, 1, 0, 0), png), PictureStatus::kTooLarge);
  EXPECT_EQ(png.size(), 0u);
  // Wider than libpng's default limit of a million pixels a side.
  const std::uint32_t width = 1100000;
  Bytes wide(std::size_t{width} * 2);
  // A low byte of 0xFF is followed by 255 + 13 = 268, stored as 0x0C, so no word matches the key
  // 0x7FFF and the picture stays opaque.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_EQ(EncodePng(PictureOver(wide, width, 1, 0x7FFF, width), png), PictureStatus::kOk);
  const PngRead read = ReadPng(png);
  EXPECT_EQ(read.width, width);
  ASSERT_EQ(read.pixels.size(), width);
  // Looks at both ends and at the millionth pixel, where the default limit would lie.
  for (const std::uint32_t x : {0u, 1u, 999999u, width - 1}) {
    const auto word = static_cast<std::uint16_t>(wide[x * 2] | wide[x * 2 + 1] << 8);
    EXPECT_EQ(read.pixels[x], Expected(word, 255)) << "pixel " << x;
  }
}

// BMP fields and pixel words have their low byte first. The caller must make sure that at + 1 is
// inside the buffer.
std::uint16_t Le16(const ByteBuffer& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.data()[at] | b.data()[at + 1] << 8);
}

TEST(BmpWriter, RowsOfDibWordsWithUndecodedPixelsInMagenta) {
  // Width 3: each row has one filler pixel.
  const Words words = {0x001F, 0x03E0, 0x7C00, 0x8421, 0x8001, 0xFC1F};
  const Bytes bytes = test::PixelBytes(words);
  const std::uint8_t mask[] = {0, 1, 0, 0, 0, 0};
  // The key 0x0421 matches 0x8421 at pixel 3. The mask marks pixel 1, and the decoded count of 5
  // leaves out pixel 5, so both ways of being undecoded occur.
  Picture picture = PictureOver(bytes, 3, 2, 0x0421, 5);
  picture.undecoded = mask;
  ByteBuffer bmp;
  ASSERT_EQ(EncodeBmp(picture, bmp), PictureStatus::kOk);
  // Three 16-bit pixels take 6 bytes, padded to 8, for each of the two rows.
  ASSERT_EQ(bmp.size(), 54u + 2 * 8);
  EXPECT_EQ(Le16(bmp, 0), 0x4D42);
  EXPECT_EQ(Le16(bmp, 28), 16);  // bits per pixel
  std::vector<std::uint16_t> rows;
  // Filler words are included. Pixels 0 to 2 come first: 0x001F turns into 0x7C00, pixel 1 into
  // magenta, 0x7C00 into 0x001F, then the filler 0. In the second row 0x8421 gives 0x0421 and
  // 0x8001 keeps its mark as 0x8400.
  for (std::size_t at = 54; at < bmp.size(); at += 2) rows.push_back(Le16(bmp, at));
  // Red and blue swap; the key colour's pixel loses bit 15, others keep it.
  EXPECT_EQ(rows,
            (std::vector<std::uint16_t>{0x7C00, 0x7C1F, 0x001F, 0, 0x0421, 0x8400, 0x7C1F, 0}));
  // Red and blue at 31 with green 0. This word reads the same with red and blue swapped.
  EXPECT_EQ(kUndecodedBmpWord, 0x7C1F);
}

TEST(BmpWriter, AWholeImageGivesTheRowsOfCopyToDib) {
  test::TempDir dir;
  test::KvzContent content;
  content.width = 5;
  content.height = 3;
  content.transparentColor = 0x0042;
  content.noPalette = 0;
  content.paletteSize = 1;  // the pixel words lie at an odd offset
  content.palette = {0x99};
  Words words;
  // Two words more than the 5 x 3 pixels need, so WholePicture has to leave the surplus out.
  for (unsigned i = 0; i < 17; ++i) words.push_back(static_cast<std::uint16_t>(i * 0x0842 + 0x40));
  content.pixelData = test::PixelBytes(words);
  test::WriteFile(dir.path() / "a.kvz", test::StoredStream(Serialize(content)));
  KVZImage image((dir.path() / "a.kvz").string());
  ASSERT_TRUE(image.Load().ok());
  const Picture picture = WholePicture(image);
  EXPECT_EQ((std::pair{picture.width, picture.height}), (std::pair{5u, 3u}));  // 2 pixels left out
  ByteBuffer bmp;
  ASSERT_EQ(EncodeBmp(picture, bmp), PictureStatus::kOk);
  ByteBuffer dib;
  ASSERT_TRUE(dib.Allocate(3 * image.GetDibStride()));
  // Five pixels take 10 of the 12 bytes in a row. Zeroing first gives the filler a known value, so
  // the comparison with the writer's filler does not depend on what CopyToDib does there.
  std::memset(dib.data(), 0, dib.size());
  image.CopyToDib(dib.data());
  ASSERT_EQ(bmp.size(), 54 + dib.size());
  // Compares from byte 54, past the headers, so both must agree on row order, swapped channels,
  // bit 15 and filler.
  EXPECT_EQ(std::memcmp(bmp.data() + 54, dib.data(), dib.size()), 0);
}

// The last size overflows through its rows, not its sides: 65536 pixels take 131072 bytes, and
// 32768 such rows make exactly 2^32, before the 54 header bytes.
TEST(BmpWriter, SizesAtTheFormatsLimits) {
  ByteBuffer bmp;
  const Bytes none;
  EXPECT_EQ(EncodeBmp(PictureOver(none, 0, 1, 0, 0), bmp), PictureStatus::kEmpty);
  EXPECT_EQ(EncodeBmp(PictureOver(none, 0x80000000u, 1, 0, 0), bmp), PictureStatus::kTooLarge);
  // 54 + rows x stride past 2^32 - 1.
  EXPECT_EQ(EncodeBmp(PictureOver(none, 65536, 32768, 0, 0), bmp), PictureStatus::kTooLarge);
  // None of the refused sizes may leave anything in the buffer.
  EXPECT_EQ(bmp.size(), 0u);
}

}  // namespace
}  // namespace kvz
