// Checking a KVZ file: the verdict of a full load, for every reason a load
// gives, in pieces of any size, and in bounded memory on the largest file.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "image/image_file.h"
#include "image/kvz_check.h"
#include "image/open_file.h"
#include "tests/support/codec_harness.h"
#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;
using test::KvzContent;

constexpr std::size_t kPieceSizes[] = {1, 5, 4096, kCheckPieceSize};

// The whole verdict of a check against that of a load from the same
// descriptor and status.
void ExpectSameVerdict(int fd, const struct stat& info) {
  KVZImage image{std::string()};
  const LoadResult loaded = image.Load(fd, info);
  for (std::size_t pieceSize : kPieceSizes) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
    CheckScratch scratch(pieceSize);
    const CheckResult check = CheckKVZFile(fd, info, scratch);
    EXPECT_EQ(check.load.status, loaded.status);
    EXPECT_EQ(check.load.decode, loaded.decode);
    EXPECT_EQ(check.load.systemError, loaded.systemError);
    EXPECT_EQ(check.load.fileSize, loaded.fileSize);
    EXPECT_EQ(check.load.hasStreamHeader, loaded.hasStreamHeader);
    EXPECT_EQ(check.load.streamHeader.type, loaded.streamHeader.type);
    EXPECT_EQ(check.load.streamHeader.parameter, loaded.streamHeader.parameter);
    EXPECT_EQ(check.load.streamHeader.declaredLength, loaded.streamHeader.declaredLength);
    EXPECT_EQ(check.decodedSize, image.GetDecodedSize());
    if (loaded.ok()) {
      EXPECT_EQ(check.header.width, image.GetWidth());
      EXPECT_EQ(check.header.height, image.GetHeight());
      EXPECT_EQ(check.header.transparentColor, image.GetTransparentColor());
      EXPECT_EQ(check.paletteSize, image.GetPaletteSize());
      EXPECT_EQ(check.pixelBytes / 2, image.GetPixelCount());
    }
  }
}

class ImageCheck : public testing::Test {
 protected:
  // Writes `bytes` as a file and checks it against a load.
  LoadStatus ExpectFileChecksAsLoaded(const Bytes& bytes) {
    const auto path = dir.path() / "image.kvz";
    test::WriteFile(path, bytes);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY));
    struct stat info {};
    EXPECT_EQ(::fstat(fd.get(), &info), 0);
    ExpectSameVerdict(fd.get(), info);
    KVZImage image{std::string()};
    return image.Load(fd.get(), info).status;
  }

  test::TempDir dir;
};

KvzContent Picture(std::int32_t noPalette, std::uint32_t paletteSize, std::size_t pixelBytes) {
  KvzContent content;
  content.width = 7;
  content.height = 3;
  content.noPalette = noPalette;
  content.paletteSize = paletteSize;
  content.transparentColor = 0x801F;
  content.palette = Bytes(noPalette == 0 ? paletteSize : 0, 0x11);
  content.pixelData = test::MakeImageLikeData(test::DataKind::kGradient, pixelBytes);
  return content;
}

TEST_F(ImageCheck, EveryVerdictOfTheStreamAndTheHeader) {
  const Bytes good = Serialize(Picture(1, 0, 5001));
  const Bytes palette = Serialize(Picture(0, 32, 900));
  KvzContent badMagic = Picture(1, 0, 64);
  badMagic.magic = 0x015A564B;
  KvzContent shortPalette = Picture(0, 1000, 0);
  shortPalette.palette.resize(10);
  const Bytes lz77 = test::EncodeLz77(good);
  const struct {
    Bytes file;
    LoadStatus status;
    const char* note;
  } cases[] = {
      {test::StoredStream(good), LoadStatus::kOk, "stored"},
      {lz77, LoadStatus::kOk, "LZ77"},
      {test::EncodeRunLength(palette), LoadStatus::kOk, "run-length with a palette"},
      {test::HuffmanStream(good, {.symbolSize = 4}), LoadStatus::kOk, "Huffman"},
      {test::EncodeDiff16(good), LoadStatus::kOk, "16-bit differences"},
      {test::EncodeLz77(Serialize(badMagic)), LoadStatus::kBadMagic, "bad magic"},
      {test::StoredStream(Serialize(shortPalette)), LoadStatus::kShortPalette, "short palette"},
      {test::StoredStream(Bytes(27, 0)), LoadStatus::kShortHeader, "short header"},
      {Bytes(lz77.begin(), lz77.end() - 3), LoadStatus::kTruncated, "LZ77 cut short"},
      {test::FromHex("10 40 00 00 40 41 00 01"), LoadStatus::kBadReference, "bad reference"},
      {test::FromHex("28 04 00 00 00 00 00 00 00 00"), LoadStatus::kBadTree, "bad tree"},
      {test::FromHex("10 00 00 00"), LoadStatus::kZeroLength, "zero length"},
      {test::FromHex("00 01"), LoadStatus::kTruncated, "half a header word"},
      {Bytes{}, LoadStatus::kTruncated, "empty"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    EXPECT_EQ(ExpectFileChecksAsLoaded(entry.file), entry.status);
  }
}

TEST_F(ImageCheck, HeaderOfAStreamThatStopsEarly) {
  const Bytes stream = test::EncodeLz77(Serialize(Picture(1, 0, 3000)));
  const auto path = dir.path() / "cut.kvz";
  test::WriteFile(path, Bytes(stream.begin(), stream.begin() + 200));
  const UniqueFd fd(::open(path.c_str(), O_RDONLY));
  struct stat info {};
  ASSERT_EQ(::fstat(fd.get(), &info), 0);
  const CheckResult check = CheckKVZFile(fd.get(), info);
  EXPECT_EQ(check.load.status, LoadStatus::kTruncated);
  EXPECT_EQ(check.header.magic, kKvzMagic);
  EXPECT_EQ(check.header.width, 7u);
  EXPECT_EQ(check.decodedSize, 0u);
}

TEST_F(ImageCheck, FilesThatAreNotReadWhole) {
  const auto path = dir.path() / "a.kvz";
  test::WriteFile(path, test::StoredStream(Serialize(Picture(1, 0, 20000))));
  const UniqueFd fd(::open(path.c_str(), O_RDONLY));
  struct stat info {};
  ASSERT_EQ(::fstat(fd.get(), &info), 0);

  struct stat longer = info;  // the file ends before the size it was measured at
  longer.st_size += 10;
  ExpectSameVerdict(fd.get(), longer);
  EXPECT_EQ(CheckKVZFile(fd.get(), longer).load.status, LoadStatus::kUnreadable);

  // A rest long enough to be read without a copy, which ends early too: the
  // read that tells why is read()'s.
  const auto longPath = dir.path() / "long.kvz";
  test::WriteFile(longPath, test::StoredStream(Serialize(Picture(1, 0, 1500000))));
  const UniqueFd longFd(::open(longPath.c_str(), O_RDONLY));
  struct stat longInfo {};
  ASSERT_EQ(::fstat(longFd.get(), &longInfo), 0);
  EXPECT_EQ(CheckKVZFile(longFd.get(), longInfo).load.status, LoadStatus::kOk);
  longInfo.st_size += 1;
  const CheckResult cut = CheckKVZFile(longFd.get(), longInfo);
  EXPECT_EQ(cut.load.status, LoadStatus::kUnreadable);
  EXPECT_EQ(cut.load.systemError, 0);

  struct stat tooLarge = info;
  tooLarge.st_size = kMaxKvzFileSize + 1;
  ExpectSameVerdict(fd.get(), tooLarge);
  EXPECT_EQ(CheckKVZFile(fd.get(), tooLarge).load.status, LoadStatus::kTooLarge);

  // A directory cannot be read: as a regular file it is unreadable, as itself not regular.
  const UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  struct stat directoryInfo {};
  ASSERT_EQ(::fstat(directory.get(), &directoryInfo), 0);
  ExpectSameVerdict(directory.get(), directoryInfo);
  EXPECT_EQ(CheckKVZFile(directory.get(), directoryInfo).load.status, LoadStatus::kNotRegular);
  struct stat asRegular = directoryInfo;
  asRegular.st_mode = (asRegular.st_mode & ~S_IFMT) | S_IFREG;
  asRegular.st_size = 100;
  ExpectSameVerdict(directory.get(), asRegular);
  const CheckResult unreadable = CheckKVZFile(directory.get(), asRegular);
  EXPECT_EQ(unreadable.load.status, LoadStatus::kUnreadable);
  EXPECT_EQ(unreadable.load.systemError, EISDIR);
}

// A sparse file of the largest allowed size: its stream first, zeros behind.
struct LargestFile {
  const char* note;
  Bytes stream;
  std::uint32_t decodedSize;
};

// Stored: a picture of 1,000 decoded bytes. LZ77: the header as literals,
// then the zeros of the file, nine bytes (a flag byte and eight literals) to
// eight decoded, up to the largest declared length that is a whole number of
// groups.
std::vector<LargestFile> LargestFiles() {
  const Bytes header = Serialize(Picture(1, 0, 4));  // 32 bytes: four groups of literals
  constexpr std::uint32_t kDeclared = 0xFFFFF8;
  Bytes lz77 = test::StreamHeaderBytes(test::kLz77TypeByte, kDeclared);
  for (std::size_t at = 0; at < header.size(); at += 8) {
    lz77.push_back(0);
    lz77.insert(lz77.end(), header.begin() + static_cast<long>(at),
                header.begin() + static_cast<long>(at + 8));
  }
  Bytes stored = Serialize(Picture(1, 0, 972));
  stored = test::StoredStream(stored);
  return {{"stored", stored, 1000}, {"LZ77", lz77, kDeclared}};
}

CheckResult CheckLargestFile(const std::filesystem::path& path, const Bytes& stream) {
  test::WriteFile(path, stream);
  std::filesystem::resize_file(path, kMaxKvzFileSize);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  return CheckKVZFile(fd.get(), info);
}

TEST_F(ImageCheck, LargestFileIsReadWholeWithTheRightVerdict) {
  for (const LargestFile& file : LargestFiles()) {
    SCOPED_TRACE(file.note);
    const CheckResult check = CheckLargestFile(dir.path() / "largest.kvz", file.stream);
    EXPECT_EQ(check.load.status, LoadStatus::kOk);
    EXPECT_EQ(check.load.fileSize, kMaxKvzFileSize);
    EXPECT_EQ(check.decodedSize, file.decodedSize);
    EXPECT_EQ(check.pixelBytes, file.decodedSize - kKvzHeaderSize);
    EXPECT_EQ(check.header.width, 7u);
  }
}

// Checks the file under an address-space limit 16 MiB above what the process
// holds; exits with 0 when the verdict is right.
void CheckUnderMemoryLimit(const std::filesystem::path& path, const Bytes& stream) {
  unsigned long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t bytes = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_AS, &limit);
  std::exit(CheckLargestFile(path, stream).load.status == LoadStatus::kOk ? 0 : 3);
}

TEST_F(ImageCheck, LargestFileIsCheckedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space limit";
#endif
#endif
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const LargestFile& file : LargestFiles()) {
    SCOPED_TRACE(file.note);
    EXPECT_EXIT(CheckUnderMemoryLimit(dir.path() / "limited.kvz", file.stream),
                testing::ExitedWithCode(0), "^$");
  }
}

}  // namespace
}  // namespace kvz
