// Loading a KVZ file: header, palette, pixel data, the room for the decoded
// data, and every reason a load fails.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "image/image_file.h"
#include "tests/support/address_space.h"
#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"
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

// One image loaded again and again: a failed load leaves no trace of the
// one before, even when it took a larger block (the old pixels would then
// lie in freed memory).
TEST_F(ImageLoad, EveryLoadStartsFromAnEmptyImage) {
  const auto path = dir.path() / "image.kvz";
  KVZImage reused(path.string());
  const Bytes good = test::StoredStream(Serialize(WithPixelBytes(160)));
  Bytes larger = test::StoredStream(Serialize(WithPixelBytes(1 << 20)));
  larger.resize(larger.size() - 1);  // truncated, after the decode block has grown
  const struct {
    const Bytes* stream;
    LoadStatus status;
    std::uint32_t pixels;
  } loads[] = {
      {&good, LoadStatus::kOk, 80},
      {nullptr, LoadStatus::kUnreadable, 0},
      {&good, LoadStatus::kOk, 80},
      {&larger, LoadStatus::kTruncated, 0},
  };
  for (const auto& load : loads) {
    SCOPED_TRACE(static_cast<int>(load.status));
    std::filesystem::remove(path);
    if (load.stream != nullptr) test::WriteFile(path, *load.stream);
    EXPECT_EQ(reused.Load().status, load.status);
    EXPECT_EQ(reused.GetPixelCount(), load.pixels);
    EXPECT_EQ(reused.GetWidth(), load.pixels == 0 ? 0u : 10u);
    EXPECT_EQ(reused.GetPixelData() == nullptr, load.pixels == 0);
    // Copies nothing after a failure; the sanitizers see any read of the old block.
    Bytes copied(160, 0xEE);
    reused.CopyPixels(copied.data());
    reused.CopyToDib(copied.data());
    if (load.pixels == 0) {
      EXPECT_EQ(copied, Bytes(160, 0xEE));
    }
  }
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

TEST_F(ImageLoad, WrongMagicFailsButKeepsTheHeader) {
  KvzContent content = WithPixelBytes(8);
  content.magic = 0x015A564B;  // "KVZ" and 0x01
  EXPECT_EQ(LoadContent(content).status, LoadStatus::kBadMagic);
  EXPECT_EQ(image->GetWidth(), 10u);
  EXPECT_EQ(image->GetPixelCount(), 4u);
}

TEST_F(ImageLoad, EveryReasonWithWhereDecodingStopped) {
  KvzContent shortPalette = WithPixelBytes(0);
  shortPalette.noPalette = 0;
  shortPalette.paletteSize = 33;
  shortPalette.palette.assign(32, 0);  // one byte short of the palette
  KvzContent wrongMagic = WithPixelBytes(8);
  wrongMagic.magic = 0x015A564B;  // "KVZ" and 0x01
  const Bytes header = Serialize(WithPixelBytes(0));
  const struct {
    Bytes file;
    LoadStatus status;
    std::uint32_t inputOffset;  // from the start of the file
    std::uint32_t outputOffset;
    const char* note;
  } cases[] = {
      {{}, LoadStatus::kTruncated, 0, 0, "empty file"},
      {test::FromHex("00 03 00"), LoadStatus::kTruncated, 0, 0, "no whole header word"},
      {test::FromHex("00 00 00 00"), LoadStatus::kZeroLength, 0, 0, "declared length 0"},
      {test::Concat(test::StreamHeaderBytes(0x00, 40), header), LoadStatus::kTruncated, 4, 0,
       "stored data cut short"},
      {test::FromHex("10 08 00 00 20 41 42 30"), LoadStatus::kTruncated, 7, 2,
       "LZ77 reference cut short"},
      {test::FromHex("10 04 00 00 40 41 00 01"), LoadStatus::kBadReference, 6, 1,
       "LZ77 reference before the start"},
      {test::FromHex("28 01 00 00 00 C0 41 42 AA AA AA AA"), LoadStatus::kBadTree, 6, 0,
       "Huffman tree of size 0"},
      {test::StoredStream(Bytes(header.begin(), header.end() - 1)), LoadStatus::kShortHeader, 0, 0,
       "27 decoded bytes"},
      {test::StoredStream(Serialize(shortPalette)), LoadStatus::kShortPalette, 0, 0,
       "palette one byte short"},
      {test::StoredStream(Serialize(wrongMagic)), LoadStatus::kBadMagic, 0, 0, "KVZ and 0x01"},
      {test::StoredStream(Serialize(WithPixelBytes(8))), LoadStatus::kOk, 0, 0, "a valid file"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    const LoadResult result = LoadStream(entry.file);
    EXPECT_EQ(result.status, entry.status);
    EXPECT_EQ(result.decode.inputOffset, entry.inputOffset);
    EXPECT_EQ(result.decode.outputOffset, entry.outputOffset);
    EXPECT_EQ(result.fileSize, static_cast<std::int64_t>(entry.file.size()));
    EXPECT_EQ(result.hasStreamHeader, entry.file.size() >= kStreamHeaderSize);
    EXPECT_EQ(result.systemError, 0);
    if (entry.status != LoadStatus::kOk && entry.status != LoadStatus::kBadMagic) {
      EXPECT_EQ(image->GetPixelCount(), 0u);
    }
    // The same bytes from memory load the same way.
    KVZImage fromBytes("");
    const LoadResult inMemory = fromBytes.LoadBytes(entry.file);
    EXPECT_EQ(inMemory.status, result.status);
    EXPECT_EQ(inMemory.decode, result.decode);
    EXPECT_EQ(inMemory.fileSize, result.fileSize);
    EXPECT_EQ(inMemory.hasStreamHeader, result.hasStreamHeader);
    EXPECT_EQ(fromBytes.GetPixelCount(), image->GetPixelCount());
    EXPECT_EQ(fromBytes.GetFileSize(), image->GetFileSize());
  }
}

TEST_F(ImageLoad, FileTooLargeIsRefusedUnread) {
  const auto path = dir.path() / "huge.kvz";
  test::WriteFile(path, {});
  std::filesystem::resize_file(path, kMaxKvzFileSize + 1);  // sparse: nothing to read
  KVZImage huge(path.string());
  const LoadResult result = huge.Load();
  EXPECT_EQ(result.status, LoadStatus::kTooLarge);
  EXPECT_EQ(result.fileSize, kMaxKvzFileSize + 1);
  EXPECT_FALSE(result.hasStreamHeader);
  EXPECT_EQ(huge.GetDecodedCapacity(), 0u);
}

TEST_F(ImageLoad, DestinationIsTheRoomTheStreamNeeds) {
  const Bytes content = Serialize(WithPixelBytes(100));  // 128 bytes
  // The 28-byte header as one literal block, then 8 runs of 130 pixel bytes.
  const Bytes header = Serialize(WithPixelBytes(0));
  Bytes highRatio = test::Concat(test::StreamHeaderBytes(0x30, 28 + 8 * 130), test::FromHex("1B"));
  highRatio.insert(highRatio.end(), header.begin(), header.end());
  for (int run = 0; run < 8; ++run) highRatio.insert(highRatio.end(), {0xFF, 0x1F});
  const struct {
    Bytes file;
    std::size_t capacity;
    std::uint32_t pixelBytes;
    const char* note;
  } cases[] = {
      {test::StoredStream(content), 128, 100, "stored: the declared length"},
      {test::EncodeLz77(content), 128 + kLz77Overrun, 100, "LZ77: with its overrun"},
      {test::EncodeRunLength(content), 128 + kRunLengthOverrun, 100,
       "run-length: with its overrun"},
      {test::HuffmanStream(content), 128, 100, "Huffman: the declared length"},
      {test::EncodeDiff8(content), 128, 100, "differences: the declared length"},
      // 49 bytes that decode to 1,068: more than 12 x the file + 512 bytes.
      {highRatio, 1068 + kRunLengthOverrun, 1040, "a high-ratio file"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    ASSERT_TRUE(LoadStream(entry.file).ok());
    EXPECT_EQ(image->GetDecodedCapacity(), entry.capacity);
    EXPECT_EQ(image->GetPixelCount() * 2, entry.pixelBytes);
  }
  // A megabyte that is no image costs no decode block: "AAAA" declares 4 MiB
  // of stored data, which the file cannot hold.
  const LoadResult text = LoadStream(Bytes(1 << 20, 'A'));
  EXPECT_EQ(text.status, LoadStatus::kTruncated);
  EXPECT_EQ(image->GetDecodedCapacity(), 0u);
}

// Loads a sparse 200 MB file, whose bytes the limit leaves no room for; exits
// with 0 when that is the result.
void LoadUnderMemoryLimit(const std::string& path) {
  test::LimitAddressSpace(std::size_t{64} << 20);
  KVZImage image(path);
  std::exit(image.Load().status == LoadStatus::kOutOfMemory ? 0 : 3);
}

TEST_F(ImageLoad, RunningOutOfMemoryIsAResult) {
  if (test::kAddressSanitized) {
    GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
  }
  const auto path = dir.path() / "big.kvz";
  test::WriteFile(path, {});
  std::filesystem::resize_file(path, 200u << 20);
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(LoadUnderMemoryLimit(path.string()), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kvz
