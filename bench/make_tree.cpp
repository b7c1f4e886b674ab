// make_tree: writes the trees that the batch benchmark runs on.
//
//   make_tree small DIR [FILES]   FILES KVZ files (default 100,000) of 0.1 to
//                                 8 KiB in nested directories: every stream
//                                 type, image-like data of every kind, some
//                                 palettes, some broken files, and a few
//                                 files the walk must pass over
//   make_tree large DIR           one file per stream type, each decoding to
//                                 16 MiB - 1 bytes, the most a stream declares
//   make_tree many DIR [FILES]    FILES KVZ files (default 1,000,000) of about
//                                 60 bytes, 1,000 to a directory: the tree
//                                 whose size is all in its number of files
//   make_tree largest DIR         files of the largest size a KVZ file may
//                                 have, a stored and an LZ77 stream that
//                                 decode to 16 MiB - 1 bytes, the rest of
//                                 each file a hole (sparse)
//
// The same arguments always give the same bytes. DIR must not exist yet.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codec/decode_stream.h"
#include "encode/encode.h"
#include "image/image_file.h"
#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/test_data.h"

namespace {

namespace fs = std::filesystem;
using kvz::test::Bytes;
using kvz::test::DataKind;
using kvz::test::TestRandom;

using kvz::StreamType;
using kvz::StreamTypeName;
constexpr std::array kStreamTypes = {
    StreamType::kStored,    StreamType::kLz77,  StreamType::kHuffman4, StreamType::kHuffman8,
    StreamType::kRunLength, StreamType::kDiff8, StreamType::kDiff16};

constexpr std::size_t kDefaultFileCount = 100000;
constexpr std::size_t kMinFileSize = 100;
constexpr std::size_t kMaxFileSize = 8 << 10;
// Decoded sizes stay within 12 x the file size, the bound the trees of
// earlier runs were made with, so that figures of those runs compare.
constexpr std::size_t kDestinationFactor = 12;
constexpr std::size_t kSizingAttempts = 4;
// Nested directories: 16 at the top, 8 below each, 8 below those.
constexpr std::size_t kFanOut[] = {16, 8, 8};
constexpr std::uint32_t kBrokenOdds = 30;      // one file in 30 is broken
constexpr std::uint32_t kPaletteOdds = 5;      // one file in 5 has a palette
constexpr std::uint32_t kStrayFileOdds = 200;  // one file in 200 gets a non-KVZ neighbour
constexpr std::uint32_t kPaletteBytes = 32;
constexpr std::uint32_t kImageWidth = 64;
constexpr std::uint32_t kLargeImageWidth = 1024;
constexpr std::uint32_t kBadMagic = 0x015A564B;  // "KVZ\1"
constexpr std::size_t kSampleSize = 16 << 10;    // for estimating each encoding's ratio

Bytes Encode(StreamType type, const Bytes& content) {
  switch (type) {
    case StreamType::kStored:
      return kvz::test::EncodeStored(content);
    case StreamType::kLz77:
      return kvz::test::EncodeLz77(content);
    case StreamType::kHuffman4:
      return kvz::test::HuffmanStream(content, {.symbolSize = 4});
    case StreamType::kHuffman8:
      return kvz::test::HuffmanStream(content, {.symbolSize = 8});
    case StreamType::kRunLength:
      return kvz::test::EncodeRunLength(content);
    case StreamType::kDiff8:
      return kvz::test::EncodeDiff8(content);
    case StreamType::kDiff16:
      return kvz::test::EncodeDiff16(content);
  }
  return {};
}

Bytes Content(DataKind kind, std::size_t decodedSize, bool withPalette, std::uint32_t width,
              std::uint32_t seed) {
  kvz::test::KvzContent content;
  const std::size_t paletteBytes = withPalette ? kPaletteBytes : 0;
  const std::size_t pixelBytes = decodedSize - kvz::kKvzHeaderSize - paletteBytes;
  content.width = width;
  content.height = static_cast<std::uint32_t>(pixelBytes / kvz::kPixelSize / width);
  if (withPalette) {
    content.noPalette = 0;
    content.paletteSize = kPaletteBytes;
    content.palette = kvz::test::MakeImageLikeData(DataKind::kGradient, kPaletteBytes, seed);
  }
  content.pixelData = kvz::test::MakeImageLikeData(kind, pixelBytes, seed);
  return kvz::test::Serialize(content);
}

void Write(const fs::path& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    std::fprintf(stderr, "make_tree: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(file);
}

// Breaks a well-formed file in one of four ways that a checker meets.
Bytes Break(Bytes stream, StreamType type, DataKind kind, std::size_t decodedSize,
            TestRandom& random, std::uint32_t seed) {
  switch (random.Below(4)) {
    case 0:  // cut short
      stream.resize(std::max(std::min(kMinFileSize, stream.size() - 1), stream.size() * 3 / 5));
      return stream;
    case 1: {  // decodes, but the magic is wrong
      Bytes content = Content(kind, decodedSize, false, kImageWidth, seed);
      content[0] = static_cast<std::uint8_t>(kBadMagic);
      content[3] = static_cast<std::uint8_t>(kBadMagic >> 24);
      return Encode(type, content);
    }
    case 2:  // declares length 0
      std::fill(stream.begin() + 1, stream.begin() + kvz::kStreamHeaderSize, 0);
      return stream;
    default:  // noise of the same size
      for (std::uint8_t& byte : stream) byte = random.Byte();
      return stream;
  }
}

std::string Number(std::size_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%06zu", value);
  return text;
}

int MakeSmallTree(const fs::path& root, std::size_t fileCount) {
  // Encoded bytes per decoded byte for each stream type and data kind, from a
  // sample, to aim each file at its size in one or two encodings.
  std::map<std::pair<StreamType, DataKind>, double> ratio;
  for (StreamType type : kStreamTypes) {
    for (DataKind kind : kvz::test::kAllDataKinds) {
      const Bytes sample = Content(kind, kSampleSize, false, kImageWidth, 1);
      ratio[{type, kind}] = static_cast<double>(Encode(type, sample).size()) / kSampleSize;
    }
  }

  std::map<StreamType, std::size_t> perType;
  std::size_t broken = 0;
  std::size_t withPalette = 0;
  std::size_t stray = 0;
  std::size_t totalBytes = 0;
  std::size_t smallest = SIZE_MAX;
  std::size_t largest = 0;
  constexpr std::size_t kKindCount = std::size(kvz::test::kAllDataKinds);

  for (std::size_t index = 0; index < fileCount; ++index) {
    const auto seed = static_cast<std::uint32_t>(index + 1);
    TestRandom random(seed);
    const std::size_t target = kMinFileSize + random.Below(kMaxFileSize - kMinFileSize + 1);
    const StreamType type = kStreamTypes[random.Below(kStreamTypes.size())];
    DataKind kind = kvz::test::kAllDataKinds[random.Below(kKindCount)];
    const bool palette = random.Below(kPaletteOdds) == 0;
    const std::size_t least = kvz::kKvzHeaderSize + (palette ? kPaletteBytes : 0) + 2;
    const std::size_t most = kDestinationFactor * target;

    double guess = static_cast<double>(target) / ratio[{type, kind}];
    Bytes stream;
    std::size_t decodedSize = 0;
    for (std::size_t attempt = 0; attempt < kSizingAttempts; ++attempt) {
      decodedSize = std::clamp(static_cast<std::size_t>(guess), least, most);
      stream = Encode(type, Content(kind, decodedSize, palette, kImageWidth, seed));
      if (stream.size() >= kMinFileSize && stream.size() <= kMaxFileSize) break;
      // Too compressible to reach the size within the loader's block: take
      // data that compresses less.
      if (stream.size() < kMinFileSize && (decodedSize == most || attempt + 2 == kSizingAttempts)) {
        kind = DataKind::kNoise;
        guess = static_cast<double>(target) / ratio[{type, kind}];
        continue;
      }
      guess = guess * static_cast<double>(target) / static_cast<double>(stream.size());
    }
    const bool isBroken = random.Below(kBrokenOdds) == 0;
    if (isBroken) stream = Break(std::move(stream), type, kind, decodedSize, random, seed);

    fs::path directory = root;
    std::size_t rest = index;
    for (std::size_t fanOut : kFanOut) {
      std::string name = "d";
      name += std::to_string(rest % fanOut);
      directory /= name;
      rest /= fanOut;
    }
    fs::create_directories(directory);
    Write(directory / ("img" + Number(index) + ".kvz"), stream);
    if (random.Below(kStrayFileOdds) == 0) {
      // Names the walk must not collect.
      Write(directory / ("img" + Number(index) + (index % 2 ? ".KVZ" : ".kvz.bak")), stream);
      ++stray;
    }

    ++perType[type];
    broken += isBroken;
    withPalette += palette;
    totalBytes += stream.size();
    smallest = std::min(smallest, stream.size());
    largest = std::max(largest, stream.size());
  }

  std::printf(
      "%zu KVZ files, %zu bytes (%zu to %zu bytes each), %zu broken, %zu with a palette, "
      "%zu other files\n",
      fileCount, totalBytes, smallest, largest, broken, withPalette, stray);
  for (const auto& [type, count] : perType) {
    std::printf("  %-10s %zu\n", StreamTypeName(type), count);
  }
  return 0;
}

int MakeLargeTree(const fs::path& root) {
  struct LargeFile {
    StreamType type;
    DataKind kind;
  };
  constexpr LargeFile kFiles[] = {
      {StreamType::kStored, DataKind::kGradient},     {StreamType::kLz77, DataKind::kTiles},
      {StreamType::kHuffman4, DataKind::kFewSymbols}, {StreamType::kHuffman8, DataKind::kGradient},
      {StreamType::kRunLength, DataKind::kLongRuns},  {StreamType::kDiff8, DataKind::kGradient},
      {StreamType::kDiff16, DataKind::kGradient},
  };
  fs::create_directories(root);
  std::uint32_t seed = 1;
  for (const LargeFile& file : kFiles) {
    const Bytes content =
        Content(file.kind, kvz::kMaxDeclaredLength, false, kLargeImageWidth, seed++);
    const Bytes stream = Encode(file.type, content);
    const std::string name = std::string(StreamTypeName(file.type)) + ".kvz";
    Write(root / name, stream);
    std::printf("%-16s %9zu bytes, decodes to %zu bytes\n", name.c_str(), stream.size(),
                content.size());
  }
  return 0;
}

constexpr std::size_t kDefaultManyFiles = 1000000;
constexpr std::size_t kFilesPerDirectory = 1000;
constexpr std::size_t kManyPixelBytes = 28;  // with the header word: 60-byte files

int MakeManyTree(const fs::path& root, std::size_t fileCount) {
  kvz::test::KvzContent content;
  content.width = kManyPixelBytes / kvz::kPixelSize;
  content.height = 1;
  content.pixelData = kvz::test::MakeImageLikeData(DataKind::kGradient, kManyPixelBytes, 1);
  const Bytes valid = kvz::test::EncodeStored(kvz::test::Serialize(content));
  // Cut short: the checker meets its end inside the stored data.
  const Bytes broken(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(valid.size() / 2));
  std::size_t brokenCount = 0;
  for (std::size_t index = 0; index < fileCount; ++index) {
    std::string directoryName = "d";
    directoryName += Number(index / kFilesPerDirectory);
    const fs::path directory = root / directoryName;
    if (index % kFilesPerDirectory == 0) fs::create_directories(directory);
    const bool isBroken = index % kBrokenOdds == 0;
    brokenCount += isBroken;
    std::string name = "f";
    name += Number(index);
    name += ".kvz";
    Write(directory / name, isBroken ? broken : valid);
  }
  std::printf("%zu KVZ files of %zu bytes (%zu cut short to %zu) in %zu directories\n", fileCount,
              valid.size(), brokenCount, broken.size(),
              (fileCount + kFilesPerDirectory - 1) / kFilesPerDirectory);
  return 0;
}

// Writes `stream` and extends the file to the largest size a KVZ file may
// have without writing the rest: the tail is a hole that reads as zeros.
void WriteLargest(const fs::path& path, const Bytes& stream) {
  Write(path, stream);
  std::error_code error;
  fs::resize_file(path, static_cast<std::uintmax_t>(kvz::kMaxKvzFileSize), error);
  if (error) {
    std::fprintf(stderr, "make_tree: cannot extend %s: %s\n", path.c_str(),
                 error.message().c_str());
    std::exit(1);
  }
}

int MakeLargestTree(const fs::path& root) {
  fs::create_directories(root);
  // Stored: the header word and the KVZ header; the pixels are the zeros of
  // the hole that follows.
  Bytes stored = kvz::test::EncodeStored(
      Content(DataKind::kFlat, kvz::kKvzHeaderSize + kvz::kPixelSize, false, 1, 1));
  const std::uint32_t word = (kvz::kMaxDeclaredLength << 8) | (stored[0] & 0xFF);
  for (std::size_t i = 0; i < kvz::kStreamHeaderSize; ++i) {
    stored[i] = static_cast<std::uint8_t>(word >> (8 * i));
  }
  WriteLargest(root / "stored.kvz", stored);
  const Bytes lz77 = kvz::test::EncodeLz77(
      Content(DataKind::kTiles, kvz::kMaxDeclaredLength, false, kLargeImageWidth, 2));
  WriteLargest(root / "lz77.kvz", lz77);
  std::printf("stored.kvz and lz77.kvz, %lld bytes each, decoding to %u bytes\n",
              static_cast<long long>(kvz::kMaxKvzFileSize), kvz::kMaxDeclaredLength);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: make_tree small DIR [FILES] | make_tree large DIR | make_tree many DIR [FILES] | "
      "make_tree largest DIR\n";
  if (argc < 3) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  const std::string which = argv[1];
  const fs::path root = argv[2];
  if (fs::exists(root)) {
    std::fprintf(stderr, "make_tree: %s exists already\n", root.c_str());
    return 2;
  }
  if (which == "small") {
    const std::size_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : kDefaultFileCount;
    return MakeSmallTree(root, count);
  }
  if (which == "large") return MakeLargeTree(root);
  if (which == "many") {
    const std::size_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : kDefaultManyFiles;
    return MakeManyTree(root, count);
  }
  if (which == "largest") return MakeLargestTree(root);
  std::fputs(usage.c_str(), stderr);
  return 2;
}
