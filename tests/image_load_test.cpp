// Loading a KVZ file: header, palette, pixel data and the cases that fail.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "image/image_file.h"
#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

using test::Bytes;
using test::KvzContent;

class ImageLoad : public testing::Test {
 protected:
  // Writes `stream` as a file and loads it into `image`.
  LoadResult LoadStream(const Bytes& stream) {
    const auto path = dir.path() / "image.kvz";
    test::WriteFile(path, stream);
    image = std::make_unique<KVZImage>(path.string());
    return image->Load();
  }

  LoadResult LoadContent(const KvzContent& content) {
    return LoadStream(test::StoredStream(Serialize(content)));
  }

  test::TempDir dir;
  std::unique_ptr<KVZImage> image;
};

KvzContent WithPixelBytes(std::size_t count) {
  KvzContent content;
  content.width = 10;
  content.height = 8;
  content.pixelData.resize(count);
  for (std::size_t i = 0; i < count; ++i) content.pixelData[i] = static_cast<std::uint8_t>(i);
  return content;
}

TEST_F(ImageLoad, MissingFileLeavesEverythingZero) {
  image = std::make_unique<KVZImage>((dir.path() / "none.kvz").string());
  const LoadResult result = image->Load();
  EXPECT_EQ(result.status, LoadStatus::kUnreadable);
  EXPECT_EQ(result.systemError, ENOENT);
  EXPECT_EQ(result.fileSize, -1);
  EXPECT_EQ(image->GetFileSize(), 0);
  EXPECT_EQ(image->GetDecodedSize(), 0u);
  EXPECT_EQ(image->GetPixelCount(), 0u);
  EXPECT_EQ(image->GetWidth(), 0u);
  EXPECT_EQ(image->GetHeight(), 0u);
  EXPECT_EQ(image->GetTransparentColor(), 0u);
}

TEST_F(ImageLoad, PaletteSwitchPlacesThePixelData) {
  struct Case {
    std::int32_t noPalette;
    std::uint32_t paletteSize;
    std::size_t paletteBytesInFile;
    std::size_t pixelBytes;
    std::uint32_t pixelCount;
    std::size_t copiedPalette;
  };
  const Case cases[] = {
      {1, 0, 0, 160, 80, 0},     // no palette: 188 decoded bytes, pixels at 28
      {0, 32, 32, 128, 64, 32},  // a 32-byte palette: pixels at 60
      {0, 0, 0, 160, 80, 0},     // palette switch on, size 0
      {5, 1000, 0, 160, 80, 0},  // any nonzero switch ignores the size
      {1, 0, 0, 57, 28, 0},      // an odd last byte belongs to no pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "noPalette " << c.noPalette << " size " << c.paletteSize);
    KvzContent content = WithPixelBytes(c.pixelBytes);
    content.noPalette = c.noPalette;
    content.paletteSize = c.paletteSize;
    content.palette.assign(c.paletteBytesInFile, 0xA5);
    ASSERT_TRUE(LoadContent(content).ok());
    EXPECT_EQ(image->GetDecodedSize(), 28 + c.paletteBytesInFile + c.pixelBytes);
    EXPECT_EQ(image->GetPixelCount(), c.pixelCount);
    EXPECT_EQ(image->GetPaletteSize(), c.copiedPalette);
    for (std::size_t i = 0; i < image->GetPaletteSize(); ++i)
      EXPECT_EQ(image->GetPalette()[i], 0xA5);
  }
}

TEST_F(ImageLoad, HeaderQueries) {
  KvzContent content = WithPixelBytes(6);  // 3 pixels, though 10 x 8 are declared
  content.transparentColor = 0x801F;
  ASSERT_TRUE(LoadContent(content).ok());
  EXPECT_EQ(image->GetWidth(), 10u);
  EXPECT_EQ(image->GetHeight(), 8u);
  EXPECT_EQ(image->GetTransparentColor(), 0x801F);
  EXPECT_EQ(image->GetPixelCount(), 3u);
}

TEST_F(ImageLoad, DestinationIsTheRoomTheStreamNeeds) {
  KvzContent content = WithPixelBytes(100 - 4 - 28);
  ASSERT_TRUE(LoadContent(content).ok());
  EXPECT_EQ(image->GetFileSize(), 100);
  EXPECT_EQ(image->GetDecodedCapacity(), 96u);  // stored data: the declared length
}

TEST_F(ImageLoad, WrongMagicFailsButKeepsTheHeader) {
  KvzContent content = WithPixelBytes(8);
  content.magic = 0x015A564B;  // "KVZ" and 0x01
  EXPECT_EQ(LoadContent(content).status, LoadStatus::kBadMagic);
  EXPECT_EQ(image->GetWidth(), 10u);
  EXPECT_EQ(image->GetPixelCount(), 4u);
}

TEST_F(ImageLoad, TooLittleDataFails) {
  KvzContent withPalette = WithPixelBytes(0);
  withPalette.noPalette = 0;
  withPalette.paletteSize = 33;
  withPalette.palette.assign(32, 0);  // one byte short of the palette
  const Bytes header = Serialize(WithPixelBytes(0));
  const Bytes cases[] = {
      {},                                                           // empty file
      test::FromHex("00 03 00"),                                    // no whole header word
      test::StoredStream(Bytes(header.begin(), header.end() - 1)),  // 27 decoded bytes
      test::StoredStream(Serialize(withPalette)),
      test::Concat(test::StreamHeaderBytes(0x00, 40), header),  // stored data cut short
  };
  const LoadStatus expected[] = {LoadStatus::kTruncated, LoadStatus::kTruncated,
                                 LoadStatus::kShortHeader, LoadStatus::kShortPalette,
                                 LoadStatus::kTruncated};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::PrintToString(cases[i].size()));
    EXPECT_EQ(LoadStream(cases[i]).status, expected[i]);
    EXPECT_EQ(image->GetPixelCount(), 0u);
  }
}

TEST_F(ImageLoad, FileTooLargeForItsDestinationIsRefusedUnread) {
  const auto path = dir.path() / "huge.kvz";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fclose(file);
  }
  std::filesystem::resize_file(path, kMaxKvzFileSize + 1);  // sparse: nothing to read
  KVZImage huge(path.string());
  const LoadResult result = huge.Load();
  EXPECT_EQ(result.status, LoadStatus::kTooLarge);
  EXPECT_EQ(result.fileSize, kMaxKvzFileSize + 1);
  EXPECT_EQ(huge.GetDecodedSize(), 0u);
}

// Loads a sparse 200 MB file, whose bytes the limit leaves no room for; exits
// with 0 when that is the result.
void LoadUnderMemoryLimit(const std::string& path) {
  unsigned long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t bytes = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_AS, &limit);
  KVZImage image(path);
  std::exit(image.Load().status == LoadStatus::kOutOfMemory ? 0 : 3);
}

TEST_F(ImageLoad, RunningOutOfMemoryIsAResult) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
#endif
#endif
  const auto path = dir.path() / "big.kvz";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fclose(file);
  }
  std::filesystem::resize_file(path, 200u << 20);
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(LoadUnderMemoryLimit(path.string()), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kvz
