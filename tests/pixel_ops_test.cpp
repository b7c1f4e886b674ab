// The pixel operations: DIB conversion and rows, the key-colour setters,
// the raw copy, and what they do on images outside their bounds.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image_file.h"
#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

using test::Bytes;
using Words = std::vector<std::uint16_t>;

constexpr std::uint8_t kUntouched = 0xAA;

struct ImageRecipe {
  std::uint32_t width = 1;
  Words pixels;
  std::uint16_t key = 0;
  std::uint32_t paletteBytes = 0;  // an odd count leaves the pixel words odd-aligned
  std::uint32_t height = 0;
  std::uint32_t magic = 0x005A564B;
};

class PixelOps : public ::testing::Test {
 protected:
  // Writes the recipe as a stored-stream KVZ file and loads it.
  template <typename Image = KVZImage>
  std::unique_ptr<Image> Make(const ImageRecipe& recipe, bool expectLoaded = true) {
    test::KvzContent content;
    content.magic = recipe.magic;
    content.width = recipe.width;
    content.height = recipe.height;
    content.transparentColor = recipe.key;
    if (recipe.paletteBytes != 0) {
      content.noPalette = 0;
      content.paletteSize = recipe.paletteBytes;
      content.palette.assign(recipe.paletteBytes, 0x11);
    }
    content.pixelData = test::PixelBytes(recipe.pixels);
    const auto path = dir.path() / ("image" + std::to_string(fileNumber++) + ".kvz");
    test::WriteFile(path, test::StoredStream(test::Serialize(content)));
    auto image = std::make_unique<Image>(path.string());
    EXPECT_EQ(image->Load().ok(), expectLoaded);
    return image;
  }

  static Words Pixels(KVZImage& image) {
    Bytes bytes(std::size_t{image.GetPixelCount()} * 2);
    image.CopyPixels(bytes.data());
    Words words;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      words.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
    }
    return words;
  }

  // Runs CopyToDib into a buffer of `size` bytes that starts out kUntouched.
  static Bytes Dib(KVZImage& image, std::size_t size) {
    Bytes bytes(size, kUntouched);
    image.CopyToDib(bytes.data());
    return bytes;
  }

  test::TempDir dir;
  int fileNumber = 0;
};

TEST_F(PixelOps, ConvertsEachPixelToDibWord) {
  struct Case {
    std::uint16_t key, pixel, dib;
  };
  const Case cases[] = {
      {0x0000, 0x001F, 0x7C00},  // red moves to the high field
      {0x0000, 0x03E0, 0x03E0},  // green stays
      {0x0000, 0x7C00, 0x001F},  // blue moves to the low field
      {0x0000, 0x1234, 0x5224},  // all three fields differ
      {0x0000, 0x8421, 0x8421},  // a mark on a non-key pixel passes through
      {0x0421, 0x8421, 0x0421},  // a key-coloured pixel loses its mark
      {0x0422, 0x8421, 0x8421}, {0x7C1F, 0xFC1F, 0x7C1F},
      {0xFFFF, 0x7FFF, 0x7FFF},  // the key's bit 15 plays no part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "key " << c.key << " pixel " << c.pixel);
    auto image = Make({.width = 1, .pixels = {c.pixel}, .key = c.key});
    const Bytes expected = {static_cast<std::uint8_t>(c.dib), static_cast<std::uint8_t>(c.dib >> 8),
                            kUntouched, kUntouched};
    EXPECT_EQ(Dib(*image, 4), expected);
    EXPECT_EQ(Pixels(*image), Words{c.pixel});  // the image itself does not change
  }
}

TEST_F(PixelOps, CopiesCompleteRowsAtStrideAndLeavesFillerAlone) {
  // Green-only pixels convert to themselves, so the rows read as the input.
  struct Case {
    std::uint32_t width;
    Words pixels;
    std::uint32_t paletteBytes;
    std::size_t bufferSize;
    Bytes expected;
  };
  const Case cases[] = {
      {3,
       {0x0020, 0x0040, 0x0060, 0x0080, 0x00A0, 0x00C0},
       0,
       16,
       test::FromHex("20 00 40 00 60 00 AA AA 80 00 A0 00 C0 00 AA AA")},
      // Pixels 8 and 9 make no complete row; the last 4 bytes are a guard.
      {4,
       {0x0020, 0x0040, 0x0060, 0x0080, 0x00A0, 0x00C0, 0x00E0, 0x0100, 0x0120, 0x0140},
       3,
       20,
       test::FromHex("20 00 40 00 60 00 80 00 A0 00 C0 00 E0 00 00 01 AA AA AA AA")},
      // Fewer pixels than one row: nothing is written.
      {5, {0x0020, 0x0040}, 0, 4, test::FromHex("AA AA AA AA")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width);
    // The header's height disagrees on purpose: rows come from the pixel count.
    auto image =
        Make({.width = c.width, .pixels = c.pixels, .paletteBytes = c.paletteBytes, .height = 7});
    EXPECT_EQ(Dib(*image, c.bufferSize), c.expected);
  }
}

TEST_F(PixelOps, DibStrideRoundsRowsUpToFourBytes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 4}, {2, 4}, {3, 8}, {320, 640}};
  for (const auto& [width, stride] : cases) {
    auto image = Make({.width = width, .pixels = {0x0001}});
    EXPECT_EQ(image->GetDibStride(), stride) << "width " << width;
  }
}

TEST_F(PixelOps, SettersMarkKeyPixelsAndStoreDifferentKeys) {
  // SetTransparentColor keeps the caller's bit 15; SetTransparentColorAt
  // stores 15 bits. Both mark the same pixels, and CopyToDib then clears the
  // mark on key pixels alike.
  const Words input = {0x0005, 0x8005, 0x0006, 0x8006};
  const Words marked = {0x8005, 0x8005, 0x0006, 0x8006};
  const Bytes dib = test::FromHex("00 14 00 14 00 18 00 98");

  auto byColor = Make({.width = 4, .pixels = input, .key = 0x0123});
  byColor->SetTransparentColor(0x8005);
  EXPECT_EQ(byColor->GetTransparentColor(), 0x8005);
  EXPECT_EQ(Pixels(*byColor), marked);
  EXPECT_EQ(Dib(*byColor, 8), dib);

  auto byIndex = Make({.width = 4, .pixels = input, .key = 0x0123});
  byIndex->SetTransparentColorAt(1);  // the pixel holding 0x8005
  EXPECT_EQ(byIndex->GetTransparentColor(), 0x0005);
  EXPECT_EQ(Pixels(*byIndex), marked);
  EXPECT_EQ(Dib(*byIndex, 8), dib);
}

TEST_F(PixelOps, MarksAddUpAcrossCalls) {
  auto image = Make({.width = 3, .pixels = {0x0001, 0x0002, 0x0003}, .paletteBytes = 1});
  image->SetTransparentColor(0x0001);
  image->SetTransparentColorAt(1);
  EXPECT_EQ(image->GetTransparentColor(), 0x0002);
  EXPECT_EQ(Pixels(*image), (Words{0x8001, 0x8002, 0x0003}));
  // The first colour is no longer the key, so its mark passes through.
  EXPECT_EQ(Dib(*image, 8), test::FromHex("00 84 00 08 00 0C AA AA"));
}

TEST_F(PixelOps, CopyPixelsCopiesWordsVerbatim) {
  const Words words = {0x8421, 0x7C00, 0x001F};
  auto image = Make({.width = 2, .pixels = words, .paletteBytes = 5});
  Bytes out(8, kUntouched);
  image->CopyPixels(out.data());
  EXPECT_EQ(out, test::FromHex("21 84 00 7C 1F 00 AA AA"));
}

TEST_F(PixelOps, ImageWithoutPixelsStoresKeyAndWritesNothing) {
  auto image = Make({.width = 2, .pixels = {}});
  image->SetTransparentColor(0x8123);
  EXPECT_EQ(image->GetTransparentColor(), 0x8123);
  EXPECT_EQ(Dib(*image, 4), Bytes(4, kUntouched));
  Bytes out(4, kUntouched);
  image->CopyPixels(out.data());
  EXPECT_EQ(out, Bytes(4, kUntouched));
}

TEST_F(PixelOps, WidthZeroWritesNoDib) {
  auto image = Make({.width = 0, .pixels = {0x0001, 0x0002}});
  EXPECT_EQ(Dib(*image, 8), Bytes(8, kUntouched));
  EXPECT_EQ(image->GetDibStride(), 0u);
}

TEST_F(PixelOps, IndexPastPixelCountChangesNothing) {
  for (std::uint32_t index : {2u, 3u, 0xFFFFFFFFu}) {
    auto image = Make({.width = 2, .pixels = {0x0001, 0x0002}, .key = 0x8123});
    image->SetTransparentColorAt(index);
    EXPECT_EQ(image->GetTransparentColor(), 0x8123) << "index " << index;
    EXPECT_EQ(Pixels(*image), (Words{0x0001, 0x0002})) << "index " << index;
  }
}

TEST_F(PixelOps, ImageThatDidNotLoadChangesAndWritesNothing) {
  // A missing file has no pixels at all; a wrong magic leaves decoded pixels
  // behind that must not be used either.
  KVZImage missing((dir.path() / "missing.kvz").string());
  ASSERT_FALSE(missing.Load().ok());
  auto badMagic =
      Make({.width = 3, .pixels = {0x0001, 0x0002, 0x0003}, .key = 0x0002, .magic = 0x015A564B},
           /*expectLoaded=*/false);

  for (KVZImage* image : {&missing, badMagic.get()}) {
    const std::uint16_t key = image->GetTransparentColor();
    image->SetTransparentColor(0x0001);
    image->SetTransparentColorAt(0);
    EXPECT_EQ(image->GetTransparentColor(), key);
    EXPECT_EQ(Dib(*image, 8), Bytes(8, kUntouched));
    Bytes out(8, kUntouched);
    image->CopyPixels(out.data());
    EXPECT_EQ(out, Bytes(8, kUntouched));
  }
  // The stride is a formula on the width and stays available.
  EXPECT_EQ(missing.GetDibStride(), 0u);
  EXPECT_EQ(badMagic->GetDibStride(), 8u);
}

// Reports, while narrowed, one pixel fewer and another width than the file holds.
class NarrowedImage : public KVZImage {
 public:
  using KVZImage::KVZImage;
  std::uint32_t GetPixelCount() override { return KVZImage::GetPixelCount() - (narrowed ? 1 : 0); }
  std::uint32_t GetWidth() override { return narrowed ? 5 : KVZImage::GetWidth(); }
  bool narrowed = true;
};

TEST_F(PixelOps, BoundsComeFromTheVirtualQueries) {
  auto image =
      Make<NarrowedImage>({.width = 2, .pixels = {0x0007, 0x0007, 0x0007, 0x0007, 0x0007}});
  image->SetTransparentColor(0x0007);
  EXPECT_EQ(image->GetDibStride(), 12u);  // from GetWidth, not the header
  // Four reported pixels at the header's width 2 make two rows, stride 4.
  EXPECT_EQ(Dib(*image, 12), test::FromHex("00 1C 00 1C 00 1C 00 1C AA AA AA AA"));
  image->narrowed = false;
  EXPECT_EQ(Pixels(*image),
            (Words{0x8007, 0x8007, 0x8007, 0x8007, 0x0007}));  // the unreported pixel is unmarked
}

}  // namespace
}  // namespace kvz
